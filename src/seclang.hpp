// seclang.hpp: SecLang rule files (the ModSecurity rule language) read into start-up tables
// for the rule engine: rules in order with their variables, operator and actions, the
// engine and body settings, and a diagnostic for everything that is wrong, unsupported or
// not used. Start-up code only: the standard library is used freely, nothing here runs per
// request. Lexing and semantics follow ModSecurity v3, the engine whose verdicts we match.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "transform.hpp"

// X-macros: name as written (matched case-insensitively), flags. Every variable ModSecurity
// knows; `collection` marks those that take a `:key` or `:/regex/` selector; crs_used: named
// by a CRS 3.3.4 rule, in its targets, a ctl target or a macro (the CRS test checks it).
// X(ENUM, "NAME", collection, crs_used)
#define SECLANG_VARIABLES(X)                                                                       \
    X(ARGS, "ARGS", 1, 1)                                                                          \
    X(ARGS_COMBINED_SIZE, "ARGS_COMBINED_SIZE", 0, 1)                                              \
    X(ARGS_GET, "ARGS_GET", 1, 1)                                                                  \
    X(ARGS_GET_NAMES, "ARGS_GET_NAMES", 1, 1)                                                      \
    X(ARGS_NAMES, "ARGS_NAMES", 1, 1)                                                              \
    X(ARGS_POST, "ARGS_POST", 1, 0)                                                                \
    X(ARGS_POST_NAMES, "ARGS_POST_NAMES", 1, 0)                                                    \
    X(AUTH_TYPE, "AUTH_TYPE", 0, 0)                                                                \
    X(DURATION, "DURATION", 0, 1)                                                                  \
    X(ENV, "ENV", 1, 0)                                                                            \
    X(FILES, "FILES", 1, 1)                                                                        \
    X(FILES_COMBINED_SIZE, "FILES_COMBINED_SIZE", 0, 1)                                            \
    X(FILES_NAMES, "FILES_NAMES", 1, 1)                                                            \
    X(FILES_SIZES, "FILES_SIZES", 1, 0)                                                            \
    X(FILES_TMPNAMES, "FILES_TMPNAMES", 1, 0)                                                      \
    X(FILES_TMP_CONTENT, "FILES_TMP_CONTENT", 1, 0)                                                \
    X(FULL_REQUEST, "FULL_REQUEST", 0, 0)                                                          \
    X(FULL_REQUEST_LENGTH, "FULL_REQUEST_LENGTH", 0, 0)                                            \
    X(GEO, "GEO", 1, 1)                                                                            \
    X(GLOBAL, "GLOBAL", 1, 1)                                                                      \
    X(HIGHEST_SEVERITY, "HIGHEST_SEVERITY", 0, 0)                                                  \
    X(INBOUND_DATA_ERROR, "INBOUND_DATA_ERROR", 0, 0)                                              \
    X(IP, "IP", 1, 1)                                                                              \
    X(MATCHED_VAR, "MATCHED_VAR", 0, 1)                                                            \
    X(MATCHED_VARS, "MATCHED_VARS", 1, 1)                                                          \
    X(MATCHED_VAR_NAME, "MATCHED_VAR_NAME", 0, 1)                                                  \
    X(MATCHED_VARS_NAMES, "MATCHED_VARS_NAMES", 1, 1)                                              \
    X(MODSEC_BUILD, "MODSEC_BUILD", 0, 0)                                                          \
    X(MSC_PCRE_LIMITS_EXCEEDED, "MSC_PCRE_LIMITS_EXCEEDED", 0, 0)                                  \
    X(MULTIPART_BOUNDARY_QUOTED, "MULTIPART_BOUNDARY_QUOTED", 0, 0)                                \
    X(MULTIPART_BOUNDARY_WHITESPACE, "MULTIPART_BOUNDARY_WHITESPACE", 0, 0)                        \
    X(MULTIPART_CRLF_LF_LINES, "MULTIPART_CRLF_LF_LINES", 0, 0)                                    \
    X(MULTIPART_DATA_AFTER, "MULTIPART_DATA_AFTER", 0, 0)                                          \
    X(MULTIPART_DATA_BEFORE, "MULTIPART_DATA_BEFORE", 0, 0)                                        \
    X(MULTIPART_FILE_LIMIT_EXCEEDED, "MULTIPART_FILE_LIMIT_EXCEEDED", 0, 0)                        \
    X(MULTIPART_FILENAME, "MULTIPART_FILENAME", 0, 0)                                              \
    X(MULTIPART_HEADER_FOLDING, "MULTIPART_HEADER_FOLDING", 0, 0)                                  \
    X(MULTIPART_INVALID_HEADER_FOLDING, "MULTIPART_INVALID_HEADER_FOLDING", 0, 0)                  \
    X(MULTIPART_INVALID_PART, "MULTIPART_INVALID_PART", 0, 0)                                      \
    X(MULTIPART_INVALID_QUOTING, "MULTIPART_INVALID_QUOTING", 0, 0)                                \
    X(MULTIPART_LF_LINE, "MULTIPART_LF_LINE", 0, 0)                                                \
    X(MULTIPART_MISSING_SEMICOLON, "MULTIPART_MISSING_SEMICOLON", 0, 0)                            \
    X(MULTIPART_NAME, "MULTIPART_NAME", 0, 0)                                                      \
    X(MULTIPART_PART_HEADERS, "MULTIPART_PART_HEADERS", 1, 1)                                      \
    X(MULTIPART_STRICT_ERROR, "MULTIPART_STRICT_ERROR", 0, 0)                                      \
    X(MULTIPART_UNMATCHED_BOUNDARY, "MULTIPART_UNMATCHED_BOUNDARY", 0, 0)                          \
    X(OUTBOUND_DATA_ERROR, "OUTBOUND_DATA_ERROR", 0, 0)                                            \
    X(PATH_INFO, "PATH_INFO", 0, 0)                                                                \
    X(QUERY_STRING, "QUERY_STRING", 0, 1)                                                          \
    X(REMOTE_ADDR, "REMOTE_ADDR", 0, 1)                                                            \
    X(REMOTE_HOST, "REMOTE_HOST", 0, 0)                                                            \
    X(REMOTE_PORT, "REMOTE_PORT", 0, 0)                                                            \
    X(REMOTE_USER, "REMOTE_USER", 0, 0)                                                            \
    X(REQBODY_ERROR, "REQBODY_ERROR", 0, 0)                                                        \
    X(REQBODY_ERROR_MSG, "REQBODY_ERROR_MSG", 0, 0)                                                \
    X(REQBODY_PROCESSOR, "REQBODY_PROCESSOR", 0, 1)                                                \
    X(REQBODY_PROCESSOR_ERROR, "REQBODY_PROCESSOR_ERROR", 0, 0)                                    \
    X(REQBODY_PROCESSOR_ERROR_MSG, "REQBODY_PROCESSOR_ERROR_MSG", 0, 0)                            \
    X(REQUEST_BASENAME, "REQUEST_BASENAME", 0, 1)                                                  \
    X(REQUEST_BODY, "REQUEST_BODY", 0, 1)                                                          \
    X(REQUEST_BODY_LENGTH, "REQUEST_BODY_LENGTH", 0, 0)                                            \
    X(REQUEST_COOKIES, "REQUEST_COOKIES", 1, 1)                                                    \
    X(REQUEST_COOKIES_NAMES, "REQUEST_COOKIES_NAMES", 1, 1)                                        \
    X(REQUEST_FILENAME, "REQUEST_FILENAME", 0, 1)                                                  \
    X(REQUEST_HEADERS, "REQUEST_HEADERS", 1, 1)                                                    \
    X(REQUEST_HEADERS_NAMES, "REQUEST_HEADERS_NAMES", 1, 1)                                        \
    X(REQUEST_LINE, "REQUEST_LINE", 0, 1)                                                          \
    X(REQUEST_METHOD, "REQUEST_METHOD", 0, 1)                                                      \
    X(REQUEST_PROTOCOL, "REQUEST_PROTOCOL", 0, 1)                                                  \
    X(REQUEST_URI, "REQUEST_URI", 0, 1)                                                            \
    X(REQUEST_URI_RAW, "REQUEST_URI_RAW", 0, 1)                                                    \
    X(RESOURCE, "RESOURCE", 1, 0)                                                                  \
    X(RESPONSE_BODY, "RESPONSE_BODY", 0, 1)                                                        \
    X(RESPONSE_CONTENT_LENGTH, "RESPONSE_CONTENT_LENGTH", 0, 0)                                    \
    X(RESPONSE_CONTENT_TYPE, "RESPONSE_CONTENT_TYPE", 0, 0)                                        \
    X(RESPONSE_HEADERS, "RESPONSE_HEADERS", 1, 0)                                                  \
    X(RESPONSE_HEADERS_NAMES, "RESPONSE_HEADERS_NAMES", 1, 0)                                      \
    X(RESPONSE_PROTOCOL, "RESPONSE_PROTOCOL", 0, 0)                                                \
    X(RESPONSE_STATUS, "RESPONSE_STATUS", 0, 1)                                                    \
    X(RULE, "RULE", 1, 1)                                                                          \
    X(SERVER_ADDR, "SERVER_ADDR", 0, 0)                                                            \
    X(SERVER_NAME, "SERVER_NAME", 0, 0)                                                            \
    X(SERVER_PORT, "SERVER_PORT", 0, 0)                                                            \
    X(SESSION, "SESSION", 1, 0)                                                                    \
    X(SESSIONID, "SESSIONID", 0, 0)                                                                \
    X(STATUS_LINE, "STATUS_LINE", 0, 0)                                                            \
    X(TIME, "TIME", 0, 0)                                                                          \
    X(TIME_DAY, "TIME_DAY", 0, 0)                                                                  \
    X(TIME_EPOCH, "TIME_EPOCH", 0, 0)                                                              \
    X(TIME_HOUR, "TIME_HOUR", 0, 0)                                                                \
    X(TIME_MIN, "TIME_MIN", 0, 0)                                                                  \
    X(TIME_MON, "TIME_MON", 0, 0)                                                                  \
    X(TIME_SEC, "TIME_SEC", 0, 0)                                                                  \
    X(TIME_WDAY, "TIME_WDAY", 0, 0)                                                                \
    X(TIME_YEAR, "TIME_YEAR", 0, 0)                                                                \
    X(TX, "TX", 1, 1)                                                                              \
    X(UNIQUE_ID, "UNIQUE_ID", 0, 1)                                                                \
    X(URLENCODED_ERROR, "URLENCODED_ERROR", 0, 0)                                                  \
    X(USER, "USER", 1, 0)                                                                          \
    X(USERAGENT_IP, "USERAGENT_IP", 0, 0)                                                          \
    X(USERID, "USERID", 0, 0)                                                                      \
    X(WEBAPPID, "WEBAPPID", 0, 0)                                                                  \
    X(WEBSERVER_ERROR_LOG, "WEBSERVER_ERROR_LOG", 0, 0)                                            \
    X(XML, "XML", 1, 1)

// Every operator ModSecurity knows. arg: 0 none, 1 required, 2 a file path (resolved against
// the rule file's directory). supported 0: the engine will not run it (the rule never matches).
// X(ENUM, "name", arg, crs_used, supported)
#define SECLANG_OPERATORS(X)                                                                       \
    X(BEGINS_WITH, "beginsWith", 1, 0, 1)                                                          \
    X(CONTAINS, "contains", 1, 1, 1)                                                               \
    X(CONTAINS_WORD, "containsWord", 1, 0, 1)                                                      \
    X(DETECT_SQLI, "detectSQLi", 0, 1, 1)                                                          \
    X(DETECT_XSS, "detectXSS", 0, 1, 1)                                                            \
    X(ENDS_WITH, "endsWith", 1, 1, 1)                                                              \
    X(EQ, "eq", 1, 1, 1)                                                                           \
    X(FUZZY_HASH, "fuzzyHash", 1, 0, 0)                                                            \
    X(GE, "ge", 1, 1, 1)                                                                           \
    X(GEO_LOOKUP, "geoLookup", 0, 1, 0)                                                            \
    X(GSB_LOOKUP, "gsbLookup", 1, 0, 0)                                                            \
    X(GT, "gt", 1, 1, 1)                                                                           \
    X(INSPECT_FILE, "inspectFile", 1, 0, 0)                                                        \
    X(IP_MATCH, "ipMatch", 1, 1, 1)                                                                \
    X(IP_MATCH_F, "ipMatchF", 2, 0, 1)                                                             \
    X(IP_MATCH_FROM_FILE, "ipMatchFromFile", 2, 0, 1)                                              \
    X(LE, "le", 1, 0, 1)                                                                           \
    X(LT, "lt", 1, 1, 1)                                                                           \
    X(NO_MATCH, "noMatch", 0, 0, 1)                                                                \
    X(PM, "pm", 1, 1, 1)                                                                           \
    X(PMF, "pmf", 2, 0, 1)                                                                         \
    X(PM_FROM_FILE, "pmFromFile", 2, 1, 1)                                                         \
    X(RBL, "rbl", 1, 1, 0)                                                                         \
    X(RSUB, "rsub", 1, 0, 0)                                                                       \
    X(RX, "rx", 1, 1, 1)                                                                           \
    X(RX_GLOBAL, "rxGlobal", 1, 0, 1)                                                              \
    X(STREQ, "streq", 1, 1, 1)                                                                     \
    X(STRMATCH, "strmatch", 1, 0, 1)                                                               \
    X(UNCONDITIONAL_MATCH, "unconditionalMatch", 0, 0, 1)                                          \
    X(VALIDATE_BYTE_RANGE, "validateByteRange", 1, 1, 1)                                           \
    X(VALIDATE_DTD, "validateDTD", 2, 0, 0)                                                        \
    X(VALIDATE_HASH, "validateHash", 1, 0, 0)                                                      \
    X(VALIDATE_SCHEMA, "validateSchema", 2, 0, 0)                                                  \
    X(VALIDATE_URL_ENCODING, "validateUrlEncoding", 0, 1, 1)                                       \
    X(VALIDATE_UTF8_ENCODING, "validateUtf8Encoding", 0, 1, 1)                                     \
    X(VERIFY_CC, "verifyCC", 1, 0, 1)                                                              \
    X(VERIFY_CPF, "verifyCPF", 1, 0, 1)                                                            \
    X(VERIFY_SSN, "verifySSN", 1, 0, 1)                                                            \
    X(VERIFY_SVNR, "verifySVNR", 1, 0, 1)                                                          \
    X(WITHIN, "within", 1, 1, 1)

// Every action ModSecurity knows. value: 0 none, 1 required, 2 optional. single: a later
// one replaces an earlier one (SecDefaultAction, SecRuleUpdateActionById); otherwise they add
// up. use: 1 supported, 2 unsupported, 3 not used here (the audit log family).
// X(ENUM, "name", value, single, use)
#define SECLANG_ACTIONS(X)                                                                         \
    X(ACCURACY, "accuracy", 1, 1, 1)                                                               \
    X(ALLOW, "allow", 2, 1, 1)                                                                     \
    X(APPEND, "append", 1, 0, 2)                                                                   \
    X(AUDITLOG, "auditlog", 0, 1, 1)                                                               \
    X(BLOCK, "block", 0, 1, 1)                                                                     \
    X(CAPTURE, "capture", 0, 1, 1)                                                                 \
    X(CHAIN, "chain", 0, 1, 1)                                                                     \
    X(CTL, "ctl", 1, 0, 1)                                                                         \
    X(DENY, "deny", 0, 1, 1)                                                                       \
    X(DEPRECATEVAR, "deprecatevar", 1, 0, 2)                                                       \
    X(DROP, "drop", 0, 1, 1)                                                                       \
    X(EXEC, "exec", 1, 0, 2)                                                                       \
    X(EXPIREVAR, "expirevar", 1, 0, 1)                                                             \
    X(ID, "id", 1, 1, 1)                                                                           \
    X(INITCOL, "initcol", 1, 0, 1)                                                                 \
    X(LOG, "log", 0, 1, 1)                                                                         \
    X(LOGDATA, "logdata", 1, 1, 1)                                                                 \
    X(MATURITY, "maturity", 1, 1, 1)                                                               \
    X(MSG, "msg", 1, 1, 1)                                                                         \
    X(MULTI_MATCH, "multiMatch", 0, 1, 1)                                                          \
    X(NOAUDITLOG, "noauditlog", 0, 1, 1)                                                           \
    X(NOLOG, "nolog", 0, 1, 1)                                                                     \
    X(PASS, "pass", 0, 1, 1)                                                                       \
    X(PAUSE, "pause", 1, 1, 2)                                                                     \
    X(PHASE, "phase", 1, 1, 1)                                                                     \
    X(PREPEND, "prepend", 1, 0, 2)                                                                 \
    X(PROXY, "proxy", 1, 1, 2)                                                                     \
    X(REDIRECT, "redirect", 1, 1, 1)                                                               \
    X(REV, "rev", 1, 1, 1)                                                                         \
    X(SANITISE_ARG, "sanitiseArg", 1, 0, 3)                                                        \
    X(SANITISE_MATCHED, "sanitiseMatched", 0, 0, 3)                                                \
    X(SANITISE_MATCHED_BYTES, "sanitiseMatchedBytes", 2, 0, 3)                                     \
    X(SANITISE_REQUEST_HEADER, "sanitiseRequestHeader", 1, 0, 3)                                   \
    X(SANITISE_RESPONSE_HEADER, "sanitiseResponseHeader", 1, 0, 3)                                 \
    X(SETENV, "setenv", 1, 0, 2)                                                                   \
    X(SETRSC, "setrsc", 1, 1, 2)                                                                   \
    X(SETSID, "setsid", 1, 1, 1)                                                                   \
    X(SETUID, "setuid", 1, 1, 1)                                                                   \
    X(SETVAR, "setvar", 1, 0, 1)                                                                   \
    X(SEVERITY, "severity", 1, 1, 1)                                                               \
    X(SKIP, "skip", 1, 1, 1)                                                                       \
    X(SKIP_AFTER, "skipAfter", 1, 1, 1)                                                            \
    X(STATUS, "status", 1, 1, 1)                                                                   \
    X(T, "t", 1, 0, 1)                                                                             \
    X(TAG, "tag", 1, 0, 1)                                                                         \
    X(VER, "ver", 1, 1, 1)                                                                         \
    X(XMLNS, "xmlns", 1, 0, 2)

// ctl options. use as for actions.
// X(ENUM, "name", use)
#define SECLANG_CTLS(X)                                                                            \
    X(AUDIT_ENGINE, "auditEngine", 3)                                                              \
    X(AUDIT_LOG_PARTS, "auditLogParts", 3)                                                         \
    X(DEBUG_LOG_LEVEL, "debugLogLevel", 3)                                                         \
    X(FORCE_REQUEST_BODY_VARIABLE, "forceRequestBodyVariable", 1)                                  \
    X(HASH_ENFORCEMENT, "hashEnforcement", 2)                                                      \
    X(HASH_ENGINE, "hashEngine", 2)                                                                \
    X(PARSE_XML_INTO_ARGS, "parseXmlIntoArgs", 2)                                                  \
    X(REQUEST_BODY_ACCESS, "requestBodyAccess", 1)                                                 \
    X(REQUEST_BODY_LIMIT, "requestBodyLimit", 1)                                                   \
    X(REQUEST_BODY_PROCESSOR, "requestBodyProcessor", 1)                                           \
    X(RESPONSE_BODY_ACCESS, "responseBodyAccess", 3)                                               \
    X(RESPONSE_BODY_LIMIT, "responseBodyLimit", 3)                                                 \
    X(RULE_ENGINE, "ruleEngine", 1)                                                                \
    X(RULE_REMOVE_BY_ID, "ruleRemoveById", 1)                                                      \
    X(RULE_REMOVE_BY_MSG, "ruleRemoveByMsg", 1)                                                    \
    X(RULE_REMOVE_BY_TAG, "ruleRemoveByTag", 1)                                                    \
    X(RULE_REMOVE_TARGET_BY_ID, "ruleRemoveTargetById", 1)                                         \
    X(RULE_REMOVE_TARGET_BY_MSG, "ruleRemoveTargetByMsg", 1)                                       \
    X(RULE_REMOVE_TARGET_BY_TAG, "ruleRemoveTargetByTag", 1)

#define SECLANG_ENUM_VAR(e, name, coll, crs) SECLANG_VAR_##e,
enum seclang_variable_id : int { SECLANG_VAR_NONE = 0, SECLANG_VARIABLES(SECLANG_ENUM_VAR) };
#undef SECLANG_ENUM_VAR
#define SECLANG_ENUM_OP(e, name, arg, crs, sup) SECLANG_OP_##e,
enum seclang_operator_id : int { SECLANG_OP_NONE = 0, SECLANG_OPERATORS(SECLANG_ENUM_OP) };
#undef SECLANG_ENUM_OP
#define SECLANG_ENUM_ACT(e, name, value, single, use) SECLANG_ACT_##e,
enum seclang_action_id : int { SECLANG_ACT_NONE = 0, SECLANG_ACTIONS(SECLANG_ENUM_ACT) };
#undef SECLANG_ENUM_ACT
#define SECLANG_ENUM_CTL(e, name, use) SECLANG_CTL_##e,
enum seclang_ctl_id : int { SECLANG_CTL_NONE = 0, SECLANG_CTLS(SECLANG_ENUM_CTL) };
#undef SECLANG_ENUM_CTL

enum seclang_diag_kind : int {
    SECLANG_ERROR = 1,       // the file set is not loadable as it stands
    SECLANG_UNSUPPORTED = 2, // parsed, but the engine will not do it
    SECLANG_NOT_USED = 3,    // parsed, and has no meaning for a proxy that inspects requests
    SECLANG_WARNING = 4,     // loaded, but probably not what the author meant
};
enum seclang_engine_mode : int {
    SECLANG_ENGINE_UNSET = 0, // no SecRuleEngine: the integrator decides
    SECLANG_ENGINE_ON = 1,
    SECLANG_ENGINE_OFF = 2,
    SECLANG_ENGINE_DETECTION_ONLY = 3,
};
enum seclang_rule_kind : int {
    SECLANG_RULE_SECRULE = 1,
    SECLANG_RULE_SECACTION = 2, // operator is SECLANG_OP_UNCONDITIONAL_MATCH, no variables
    SECLANG_RULE_MARKER = 3,    // SecMarker: only file, line and marker are set
};
enum seclang_selector_kind : int {
    SECLANG_SEL_NONE = 0,
    SECLANG_SEL_KEY = 1,   // ARGS:name (compared case-insensitively where ModSecurity does)
    SECLANG_SEL_REGEX = 2, // ARGS:/^name/ (key holds the pattern without the slashes)
    SECLANG_SEL_XPATH = 3, // XML:/*
};
enum seclang_disruptive : int {
    SECLANG_DISRUPT_NONE = 0,
    SECLANG_DISRUPT_PASS = 1,
    SECLANG_DISRUPT_BLOCK = 2, // only as written; effective sets say what it resolved to
    SECLANG_DISRUPT_DENY = 3,
    SECLANG_DISRUPT_DROP = 4,
    SECLANG_DISRUPT_ALLOW = 5,
    SECLANG_DISRUPT_REDIRECT = 6,
    SECLANG_DISRUPT_PROXY = 7,
};
enum seclang_allow_scope : int {
    SECLANG_ALLOW_ALL = 0,     // allow: the rest of the transaction
    SECLANG_ALLOW_PHASE = 1,   // allow:phase
    SECLANG_ALLOW_REQUEST = 2, // allow:request: up to the response phases
};
enum seclang_setvar_op : int {
    SECLANG_SETVAR_SET = 1,   // tx.a=v (tx.a alone: has_value is false)
    SECLANG_SETVAR_ADD = 2,   // tx.a=+v
    SECLANG_SETVAR_SUB = 3,   // tx.a=-v
    SECLANG_SETVAR_UNSET = 4, // !tx.a
};

struct seclang_diag {
    std::string file;
    int32_t line;    // 0 when the diagnostic is about the whole load
    int64_t rule_id; // 0 none
    seclang_diag_kind kind;
    std::string text;
};

// A text with %{...} macros split out: literal parts and macro parts alternate as written.
struct seclang_text_part {
    bool macro;
    std::string text;             // the literal; for a macro the key after the dot ("" none)
    seclang_variable_id variable; // a macro's variable (TX, RULE, MATCHED_VAR, ...)
};
struct seclang_text {
    std::string raw; // as written, quotes removed
    std::vector<seclang_text_part> parts;
    bool has_macros;
};

struct seclang_variable {
    seclang_variable_id id;
    bool count;   // &ARGS
    bool exclude; // !ARGS:name: removes that key from the rule's other ARGS
    seclang_selector_kind selector;
    std::string key;
};

struct seclang_operator {
    seclang_operator_id id;
    bool negated;                   // !@rx
    seclang_text arg;               // kept as written, backslashes included, as ModSecurity v3 does
    std::vector<std::string> paths; // for file operators: the resolved data files
};

struct seclang_action {
    seclang_action_id id;
    std::string value; // quotes removed; "" when the action has none
};

struct seclang_setvar {
    seclang_setvar_op op;
    seclang_variable_id collection; // TX, IP, GLOBAL, SESSION, USER, RESOURCE
    seclang_text name;              // after the collection's dot, macros allowed
    seclang_text value;             // for expirevar: the seconds
    bool has_value;
};
struct seclang_initcol {
    seclang_variable_id collection;
    seclang_text key;
};
struct seclang_id_range {
    int64_t first;
    int64_t last; // first == last for a single id
};
struct seclang_ctl {
    seclang_ctl_id id;
    std::string value;                     // as written after '='
    std::vector<seclang_id_range> ids;     // ruleRemoveById, ruleRemoveTargetById
    std::string tag;                       // ruleRemoveByTag/Msg, ruleRemoveTargetByTag/Msg
    std::vector<seclang_variable> targets; // ruleRemoveTarget*: after ';'
    // requestBodyLimit bytes; On/Off as 1/0 (auditEngine RelevantOnly 2); requestBodyProcessor
    // 1 URLENCODED, 2 MULTIPART, 3 JSON, 4 XML
    int32_t number;
    seclang_engine_mode engine; // ruleEngine
};

// What a rule's actions amount to. For a chain starter the phase's SecDefaultAction is merged
// in as ModSecurity v3 does: single-valued actions written in the rule win, lists add up
// (default first), t:none drops the inherited transformations, and only `block` takes the
// default's disruptive action (with its status): a rule with no disruptive action passes.
// A chain link gets the default's transformations, then its own actions; the rest of the
// default runs once for the chain, through its first rule.
struct seclang_actionset {
    seclang_disruptive written;    // the rule's own disruptive action, BLOCK included
    seclang_disruptive disruptive; // effective: never BLOCK
    seclang_allow_scope allow_scope;
    int32_t status; // 0 none
    seclang_text redirect;
    bool log;
    bool auditlog;
    bool capture;
    bool multi_match;
    bool chain;
    std::vector<std::string> transformations; // canonical names, t:none already applied
    std::vector<int32_t> transformation_ids;  // the same as TRANSFORM_* ids
    seclang_text msg;
    seclang_text logdata;
    std::vector<seclang_text> tags;
    int32_t severity; // 0-7, -1 none
    std::string ver;
    std::string rev;
    int32_t maturity; // -1 none
    int32_t accuracy; // -1 none
    std::vector<seclang_setvar> setvars;
    std::vector<seclang_setvar> expirevars;
    std::vector<seclang_initcol> initcols;
    seclang_text setuid;
    seclang_text setsid;
    int32_t skip; // 0 none
    std::string skip_after;
    std::vector<seclang_ctl> ctls;
};

struct seclang_rule {
    seclang_rule_kind kind;
    std::string file;
    int32_t line;  // of the directive's first line
    int64_t id;    // 0 for chain links and markers
    int32_t phase; // 1-5; a link has its starter's
    std::string marker;
    std::vector<seclang_variable> variables;
    seclang_operator op;
    std::vector<seclang_action> actions; // as written, after SecRuleUpdateActionById
    seclang_actionset eff;               // filled by seclang_finish
    std::vector<seclang_rule> chain;     // a starter's links, in order; empty for links
};

struct seclang_body_settings {
    int32_t access;           // SecRequestBodyAccess: 1 On, 0 Off, -1 unset
    int64_t limit;            // SecRequestBodyLimit bytes, -1 unset
    int64_t no_files_limit;   // SecRequestBodyNoFilesLimit bytes, -1 unset
    int64_t in_memory_limit;  // SecRequestBodyInMemoryLimit bytes, -1 unset
    int32_t limit_action;     // SecRequestBodyLimitAction: 1 Reject, 2 ProcessPartial, 0 unset
    int64_t json_depth_limit; // SecRequestBodyJsonDepthLimit, -1 unset
    int64_t arguments_limit;  // SecArgumentsLimit, -1 unset
};

// SecUnicodeMapFile FILE CODEPAGE, read by the transformations' own loader (the reference
// engine's reading, quirks included); urlDecodeUni takes map.get().
struct seclang_unicode_map {
    std::string path; // resolved against the including file; "" when not given
    int32_t code_page;
    std::unique_ptr<transform_unicode_map> map; // nullptr when not given
};

struct seclang_default_action {
    std::string file; // "" when the phase has none
    int32_t line;
    std::vector<seclang_action> actions;
};

// A SecRuleRemove*/SecRuleUpdate* directive, checked when read and applied by seclang_finish.
enum seclang_change_kind : int {
    SECLANG_CHANGE_REMOVE = 1,
    SECLANG_CHANGE_UPDATE_TARGET = 2,
    SECLANG_CHANGE_UPDATE_ACTION = 3,
};
struct seclang_change {
    seclang_change_kind kind;
    int32_t by; // seclang_match_by
    std::string file;
    int32_t line;
    std::string directive; // the name, for diagnostics
    std::string shown;     // the rule argument as written
    std::vector<seclang_id_range> ids;
    std::string text; // tag or message
    std::vector<seclang_variable> targets;
    std::vector<seclang_variable> replaced; // the target that targets replace, if any
    std::vector<seclang_action> actions;
    size_t loaded; // rules read before the directive
};

struct seclang_ruleset {
    std::vector<seclang_rule> rules; // load order, markers included, removed rules gone
    seclang_engine_mode engine;
    seclang_body_settings body;
    seclang_unicode_map unicode;
    std::vector<std::string> component_signatures;
    int64_t collection_timeout;         // seconds, -1 unset
    seclang_default_action defaults[6]; // by phase, [0] unused
    std::vector<seclang_diag> diags;
    int32_t errors;
    // loader bookkeeping
    std::vector<std::string> include_stack; // real paths of the files being read
    std::set<int64_t> ids; // removed rules keep theirs: ModSecurity v3 refuses them again
    std::vector<seclang_change> changes;
    std::map<std::string, size_t> noted; // once-only diagnostics: key -> index in diags
    std::map<std::string, int32_t> noted_count;
    bool open_chain;    // the last rule read has `chain`: the next SecRule is its link
    bool chain_dropped; // that chain's first rule was refused: its links are checked, not kept
    int32_t chain_line; // of the chain's last rule so far
    int64_t chain_id;   // of its first rule
    bool finished;
};

void seclang_init(seclang_ruleset* rs); // also resets a used one

// Reads a rule file, or every file a glob matches in shell order (byte order, as in the C
// locale), after what was loaded before: this is `rules_include FILE-OR-GLOB`. A relative
// path is taken from the working directory. Returns 0, or -1 when an error was recorded.
int seclang_load(seclang_ruleset* rs, std::string_view path_or_glob);

// As seclang_load for text held in memory; name stands for the file in diagnostics, and its
// directory is where relative Include paths and data files are looked up.
int seclang_load_text(seclang_ruleset* rs, std::string_view text, std::string_view name);

// Ends loading: applies the SecRuleRemove*/SecRuleUpdate* directives in the order read, to
// every rule wherever it was loaded (ModSecurity v3 does; v2 only touched the rules before
// the directive, so a rule loaded after one gets a warning), merges the default actions,
// checks skipAfter targets, and turns the once-only diagnostics' counts into their texts.
// Returns 0, or -1 when the ruleset holds an error.
int seclang_finish(seclang_ruleset* rs);

std::string seclang_format_diag(const seclang_diag& d); // "FILE:LINE: id N: text"
const char* seclang_diag_kind_name(seclang_diag_kind kind);

const char* seclang_variable_name(seclang_variable_id id);
const char* seclang_operator_name(seclang_operator_id id);
const char* seclang_action_name(seclang_action_id id);
const char* seclang_ctl_name(seclang_ctl_id id);
bool seclang_operator_crs_used(seclang_operator_id id);
bool seclang_variable_crs_used(seclang_variable_id id);
bool seclang_operator_supported(seclang_operator_id id);
seclang_variable_id seclang_variable_lookup(std::string_view name); // NONE when unknown
seclang_operator_id seclang_operator_lookup(std::string_view name);
seclang_action_id seclang_action_lookup(std::string_view name);
// The canonical spelling of a transformation name ("none" included), or nullptr when
// ModSecurity has none; the transformations' own table decides.
const char* seclang_transformation_lookup(std::string_view name);

// The rule with that id among rs->rules, or nullptr.
const seclang_rule* seclang_find_rule(const seclang_ruleset* rs, int64_t id);

// Between the module's files.
struct seclang_where {
    const std::string* file;
    int32_t line;
    int64_t id;
    std::string dir; // the file's directory, for relative paths
};
void seclang_diag_add(seclang_ruleset* rs, const seclang_where& w, seclang_diag_kind kind,
                      std::string text);
// One diagnostic per key however often it occurs; seclang_finish adds the count.
void seclang_note(seclang_ruleset* rs, const std::string& key, const seclang_where& w,
                  seclang_diag_kind kind, std::string text);
int seclang_parse_text(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                       seclang_text* out);
int seclang_parse_variables(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                            std::vector<seclang_variable>* out);
int seclang_parse_operator(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                           seclang_operator* out);
int seclang_parse_actions(seclang_ruleset* rs, const seclang_where& w, std::string_view s,
                          std::vector<seclang_action>* out);
// Checks one action's value and applies it to set: -1 (recorded) when the value is bad.
int seclang_digest(seclang_ruleset* rs, const seclang_where& w, const seclang_action& a,
                   seclang_actionset* set);
void seclang_actionset_clear(seclang_actionset* set);
int seclang_parse_id(std::string_view s, int64_t* id);       // -1 unless a positive integer
int seclang_parse_phase(std::string_view s, int32_t* phase); // 1-5 and the names
// The rule-changing directives: args are the directive's arguments; recorded in rs->changes.
int seclang_remove(seclang_ruleset* rs, const seclang_where& w, int how,
                   const std::vector<std::string>& args);
int seclang_update_target(seclang_ruleset* rs, const seclang_where& w, int how,
                          const std::vector<std::string>& args);
int seclang_update_action(seclang_ruleset* rs, const seclang_where& w,
                          const std::vector<std::string>& args);
bool seclang_variable_is_collection(seclang_variable_id id);
int seclang_operator_arg_kind(seclang_operator_id id); // as in SECLANG_OPERATORS
int seclang_action_value_kind(seclang_action_id id);   // as in SECLANG_ACTIONS
bool seclang_action_single(seclang_action_id id);
bool seclang_action_disruptive(seclang_action_id id); // allow, block, deny, drop, pass, ...
int seclang_action_use(seclang_action_id id);
int seclang_ctl_use(seclang_ctl_id id);
seclang_ctl_id seclang_ctl_lookup(std::string_view name);
bool seclang_iequals(std::string_view a, std::string_view b);
// 1 for a blank at s[i], 2 for a continuation (backslash, line end), 0 otherwise.
size_t seclang_blank_at(std::string_view s, size_t i);
std::string seclang_join_path(const std::string& dir, std::string_view path);
enum seclang_match_by : int { SECLANG_BY_ID = 1, SECLANG_BY_TAG = 2, SECLANG_BY_MSG = 3 };
