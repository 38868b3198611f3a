// seclang.cpp: names and tables, diagnostics, the line reader and tokenizer, Include, and the
// directives other than the rule-changing ones (seclang_apply.cpp) and the rule anatomy
// (seclang_rule.cpp).
#include "seclang.hpp"
#include "ascii.hpp"

#include <glob.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{

// The rows come from the SECLANG_VARIABLES list, with a blank row in front, so the row number
// serves as the seclang_variable_id. seclang_variable_lookup casts a row index to that id and the
// accessors index the table with it, so the order of the list must agree with the enum.
struct variable_info {
    const char* name;
    bool collection;
    bool crs_used;
};
#define SECLANG_VAR_INFO(e, name, coll, crs) {name, coll != 0, crs != 0},
constexpr variable_info variable_table[] = {
    {"", false, false},
    SECLANG_VARIABLES(SECLANG_VAR_INFO)
};
#undef SECLANG_VAR_INFO

// The macro turns the list's last two columns into bool with != 0, while arg stays an int because
// seclang_operator_arg_kind returns it as a kind rather than a yes or no. The blank first row has
// supported set to false.
struct operator_info {
    const char* name;
    int arg;
    bool crs_used;
    bool supported;
};
#define SECLANG_OP_INFO(e, name, arg, crs, sup) {name, arg, crs != 0, sup != 0},
constexpr operator_info operator_table[] = {
    {"", 0, false, false},
    SECLANG_OPERATORS(SECLANG_OP_INFO)
};
#undef SECLANG_OP_INFO

// single marks one column of the action list and is handed out by seclang_action_single. Whether
// an action is disruptive is not a column here: seclang_action_disruptive spells out those ids, so
// a new disruptive action needs a change there as well.
struct action_info {
    const char* name;
    int value;
    bool single;
    int use;
};
#define SECLANG_ACT_INFO(e, name, value, single, use) {name, value, single != 0, use},
constexpr action_info action_table[] = {
    {"", 0, false, 1},
    SECLANG_ACTIONS(SECLANG_ACT_INFO)
};
#undef SECLANG_ACT_INFO

struct ctl_info {
    const char* name;
    int use;
};
#define SECLANG_CTL_INFO(e, name, use) {name, use},
// As in the three tables above, row 0 is a blank placeholder, and seclang_ctl_lookup starts at row
// 1 so that an empty name never matches it.
constexpr ctl_info ctl_table[] = {
    {"", 1},
    SECLANG_CTLS(SECLANG_CTL_INFO)
};
#undef SECLANG_CTL_INFO

bool iequals(std::string_view a, std::string_view b)
{
    return ascii_iequal(a, b);
}

// A fixed set of six characters instead of isspace(), so the result depends neither on the process
// locale nor on whether char is signed. The line reader and, through seclang_blank_at, the
// tokenizer share it and so agree on what a blank is.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Gives the directory that relative paths in a file are resolved against: "a/b.conf" gives "a",
// "/b.conf" gives "/", and "b.conf", having no slash, gives ".".
std::string dir_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// An absolute path ignores dir. A dir of "." or "" is left out instead of being put in front, so
// "b.conf" stays "b.conf" and does not turn into "./b.conf" in diagnostics. Such a path is then
// relative to the working directory of the process.
std::string join_path(const std::string& dir, std::string_view path)
{
    if (!path.empty() && path[0] == '/')
        return std::string(path);
    if (dir.empty() || dir == ".")
        return std::string(path);
    return dir + "/" + std::string(path);
}

// The test looks at the characters alone, so a file name that really contains '*', '?' or '[' is
// also treated as a pattern.
bool has_glob(std::string_view p)
{
    return p.find_first_of("*?[") != std::string_view::npos;
}

// Shell order in the C locale: plain byte order, whatever the process locale says.
int expand_glob(const std::string& pattern, std::vector<std::string>* out)
{
    // Zeroed so that globfree() below has a valid structure to work on even when glob() fails
    // before filling it.
    glob_t g{};
    // GLOB_NOSORT because glob() would otherwise sort by the collation of the current locale. The
    // std::sort below gives the order instead, and the order matters since rules are stored in the
    // sequence the files are read.
    int rc = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g);
    if (rc == 0)
        for (size_t i = 0; i < g.gl_pathc; i++)
            out->emplace_back(g.gl_pathv[i]);
    globfree(&g);
    std::sort(out->begin(), out->end());
    return rc == 0 || rc == GLOB_NOMATCH ? 0 : -1;
}

bool read_file(const std::string& path, std::string* out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    // Inserting an empty buffer sets the fail bit on ss, not on f, so an empty file still counts
    // as read and gives an empty text.
    ss << f.rdbuf();
    *out = ss.str();
    return !f.bad();
}

// A logical line: physical lines joined where one ends in a backslash.
struct logical_line {
    std::string text;
    int32_t line;
};

// ModSecurity v3 reads a line starting with '#' as a comment up to its own end: a trailing
// backslash does not carry the comment on. A directive's line ending in a backslash (after
// trailing blanks) goes on with the next line. The backslash and the line end stay in the
// text, as v3 keeps them: between words they are a blank (seclang_blank_at), inside a quoted
// value or an operator argument they stay in it.
void split_lines(std::string_view text, std::vector<logical_line>* out)
{
    size_t pos = 0;
    int32_t number = 0;
    logical_line cur{"", 0};
    bool continuing = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Without a final newline end is text.size(), so pos goes one past the size and the loop
        // stops after this line.
        pos = end + 1;
        number++;
        size_t first = 0;
        while (first < line.size() && is_space(line[first]))
            first++;
        // Blank and comment lines are dropped only between directives. Inside a continued
        // directive a line starting with '#' is part of its text, and a blank line adds nothing
        // but ends the directive, as it has no backslash to carry it on.
        if (!continuing && (first == line.size() || line[first] == '#'))
            continue;
        // Trailing blanks go first, which also removes the '\r' of CRLF files. A backslash
        // followed by blanks or '\r' therefore still continues the line.
        size_t last = line.size();
        while (last > 0 && is_space(line[last - 1]))
            last--;
        line = line.substr(0, last);
        if (!continuing) {
            cur.text.clear();
            cur.line = number;
        }
        if (!line.empty() && line.back() == '\\') {
            cur.text.append(line);
            // The newline is put directly after the backslash, since seclang_blank_at recognises
            // the continuation only as that pair of characters.
            cur.text.push_back('\n');
            continuing = true;
            continue;
        }
        cur.text.append(line);
        continuing = false;
        out->push_back(cur);
    }
    // The text ended on a continuation backslash. What was gathered is still handed on, so the
    // directive is run or reported and not silently lost.
    if (continuing)
        out->push_back(cur);
}

struct token {
    std::string text;
    bool quoted;
};

// Apache-style arguments: a double-quoted one runs to the next unescaped quote and keeps its
// backslashes (ModSecurity v3 hands operators the text as written); a bare one runs to the
// next blank, single-quoted stretches (TX:'/a b/') included.
int tokenize(std::string_view s, std::vector<token>* out, std::string* error)
{
    size_t i = 0;
    while (true) {
        // seclang_blank_at returns how many characters the blank takes, 2 for a backslash and
        // newline, so a continuation between two words is stepped over whole.
        for (size_t n; (n = seclang_blank_at(s, i)) != 0;)
            i += n;
        if (i == s.size())
            return 0;
        token t{"", false};
        if (s[i] == '"') {
            t.quoted = true;
            size_t j = i + 1;
            while (j < s.size() && s[j] != '"') {
                // Skips the character after a backslash so that \" does not close the argument and
                // \\" does. A backslash as the very last character has nothing to escape, and the
                // loop then runs to the end and reports the missing quote.
                if (s[j] == '\\' && j + 1 < s.size())
                    j++;
                j++;
            }
            if (j >= s.size()) {
                *error = "unterminated double quote";
                return -1;
            }
            t.text.assign(s.substr(i + 1, j - i - 1));
            i = j + 1;
            // After the closing quote only a blank or the end of the line may follow. Otherwise
            // '"a"b' would quietly become two arguments.
            if (i < s.size() && seclang_blank_at(s, i) == 0) {
                *error = "text follows a closing double quote";
                return -1;
            }
        } else {
            size_t j = i;
            while (j < s.size() && seclang_blank_at(s, j) == 0) {
                // Jumps to the matching single quote, so blanks between the two do not end the
                // word. Both quotes stay in the text. Backslashes have no effect on this search:
                // the next single quote closes the stretch.
                if (s[j] == '\'') {
                    size_t close = s.find('\'', j + 1);
                    if (close == std::string_view::npos) {
                        *error = "unterminated single quote";
                        return -1;
                    }
                    j = close;
                }
                j++;
            }
            // The word has at least one character here, because the loop began on something that
            // is not a blank. An empty word can only come from a quoted "".
            t.text.assign(s.substr(i, j - i));
            i = j;
        }
        out->push_back(std::move(t));
    }
}

// For the plain-value directives (markers, messages, paths): \" and \\ stand for themselves.
std::string unescape_plain(const std::string& s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\'))
            i++;
        r.push_back(s[i]);
    }
    return r;
}

// Accepts plain digits only: no sign, blank or unit. At most 18 digits are allowed, and
// 999999999999999999 fits in int64_t, so the sum cannot overflow. *out is written only on success,
// which lets callers pass a setting's field directly and keep its old value on bad input.
int parse_number(std::string_view s, int64_t* out)
{
    if (s.empty() || s.size() > 18)
        return -1;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return 0;
}

// Leaves *out alone when the word is neither On nor Off, so a mistyped directive does not change
// the setting already stored.
int parse_on_off(std::string_view s, int32_t* out)
{
    if (iequals(s, "On"))
        *out = 1;
    else if (iequals(s, "Off"))
        *out = 0;
    else
        return -1;
    return 0;
}

// Links a row of directive_table to a case in directive(). A new id needs both: a row without a
// case would be accepted there and do nothing. Several names may share one id, as the rows that
// are only reported do.
enum directive_id : int {
    DIR_RULE = 1,
    DIR_ACTION,
    DIR_MARKER,
    DIR_DEFAULT_ACTION,
    DIR_ENGINE,
    DIR_REMOVE_BY_ID,
    DIR_REMOVE_BY_TAG,
    DIR_REMOVE_BY_MSG,
    DIR_UPDATE_TARGET_BY_ID,
    DIR_UPDATE_TARGET_BY_TAG,
    DIR_UPDATE_TARGET_BY_MSG,
    DIR_UPDATE_ACTION_BY_ID,
    DIR_BODY_ACCESS,
    DIR_BODY_LIMIT,
    DIR_BODY_NO_FILES_LIMIT,
    DIR_BODY_IN_MEMORY_LIMIT,
    DIR_BODY_LIMIT_ACTION,
    DIR_BODY_JSON_DEPTH_LIMIT,
    DIR_ARGUMENTS_LIMIT,
    DIR_COMPONENT_SIGNATURE,
    DIR_COLLECTION_TIMEOUT,
    DIR_UNICODE_MAP_FILE,
    DIR_INCLUDE,
    DIR_INCLUDE_OPTIONAL,
    DIR_ARGUMENT_SEPARATOR,
    DIR_COOKIE_FORMAT,
    DIR_NOT_USED,    // accepted, reported as not used
    DIR_UNSUPPORTED, // accepted, reported as unsupported
};

// Messages use name from here, so they show the table's spelling even when the configuration
// writes the directive in another case.
struct directive_info {
    const char* name;
    directive_id id;
    // Must be set for those two ids, because directive() appends it to a std::string, which a null
    // pointer does not allow.
    const char* why; // for DIR_NOT_USED and DIR_UNSUPPORTED
};

constexpr const char* no_audit = "the audit log is not written";
constexpr const char* no_response = "responses are not inspected";
constexpr const char* no_disk = "nothing is kept on disk";

constexpr directive_info directive_table[] = {
    {"SecRule",                       DIR_RULE,                  nullptr                                            },
    {"SecAction",                     DIR_ACTION,                nullptr                                            },
    {"SecMarker",                     DIR_MARKER,                nullptr                                            },
    {"SecDefaultAction",              DIR_DEFAULT_ACTION,        nullptr                                            },
    {"SecRuleEngine",                 DIR_ENGINE,                nullptr                                            },
    {"SecRuleRemoveById",             DIR_REMOVE_BY_ID,          nullptr                                            },
    {"SecRuleRemoveByTag",            DIR_REMOVE_BY_TAG,         nullptr                                            },
    {"SecRuleRemoveByMsg",            DIR_REMOVE_BY_MSG,         nullptr                                            },
    {"SecRuleUpdateTargetById",       DIR_UPDATE_TARGET_BY_ID,   nullptr                                            },
    {"SecRuleUpdateTargetByTag",      DIR_UPDATE_TARGET_BY_TAG,  nullptr                                            },
    {"SecRuleUpdateTargetByMsg",      DIR_UPDATE_TARGET_BY_MSG,  nullptr                                            },
    {"SecRuleUpdateActionById",       DIR_UPDATE_ACTION_BY_ID,   nullptr                                            },
    {"SecRequestBodyAccess",          DIR_BODY_ACCESS,           nullptr                                            },
    {"SecRequestBodyLimit",           DIR_BODY_LIMIT,            nullptr                                            },
    {"SecRequestBodyNoFilesLimit",    DIR_BODY_NO_FILES_LIMIT,   nullptr                                            },
    {"SecRequestBodyInMemoryLimit",   DIR_BODY_IN_MEMORY_LIMIT,  nullptr                                            },
    {"SecRequestBodyLimitAction",     DIR_BODY_LIMIT_ACTION,     nullptr                                            },
    {"SecRequestBodyJsonDepthLimit",  DIR_BODY_JSON_DEPTH_LIMIT, nullptr                                            },
    {"SecArgumentsLimit",             DIR_ARGUMENTS_LIMIT,       nullptr                                            },
    {"SecComponentSignature",         DIR_COMPONENT_SIGNATURE,   nullptr                                            },
    {"SecCollectionTimeout",          DIR_COLLECTION_TIMEOUT,    nullptr                                            },
    {"SecUnicodeMapFile",             DIR_UNICODE_MAP_FILE,      nullptr                                            },
    {"Include",                       DIR_INCLUDE,               nullptr                                            },
    {"IncludeOptional",               DIR_INCLUDE_OPTIONAL,      nullptr                                            },
    {"SecArgumentSeparator",          DIR_ARGUMENT_SEPARATOR,    nullptr                                            },
    {"SecCookieFormat",               DIR_COOKIE_FORMAT,         nullptr                                            },
    {"SecAuditEngine",                DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLog",                   DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLog2",                  DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogDirMode",            DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogFileMode",           DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogFormat",             DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogParts",              DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogRelevantStatus",     DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogStorageDir",         DIR_NOT_USED,              no_audit                                           },
    {"SecAuditLogType",               DIR_NOT_USED,              no_audit                                           },
    {"SecDebugLog",                   DIR_NOT_USED,              "there is no debug log"                            },
    {"SecDebugLogLevel",              DIR_NOT_USED,              "there is no debug log"                            },
    {"SecTmpDir",                     DIR_NOT_USED,              no_disk                                            },
    {"SecDataDir",                    DIR_NOT_USED,              no_disk                                            },
    {"SecUploadDir",                  DIR_NOT_USED,              no_disk                                            },
    {"SecUploadKeepFiles",            DIR_NOT_USED,              no_disk                                            },
    {"SecUploadFileMode",             DIR_NOT_USED,              no_disk                                            },
    {"SecTmpSaveUploadedFiles",       DIR_NOT_USED,              no_disk                                            },
    {"SecStatusEngine",               DIR_NOT_USED,              "nothing reports status"                           },
    {"SecResponseBodyAccess",         DIR_NOT_USED,              no_response                                        },
    {"SecResponseBodyLimit",          DIR_NOT_USED,              no_response                                        },
    {"SecResponseBodyLimitAction",    DIR_NOT_USED,              no_response                                        },
    {"SecResponseBodyMimeType",       DIR_NOT_USED,              no_response                                        },
    {"SecResponseBodyMimeTypesClear", DIR_NOT_USED,              no_response                                        },
    {"SecPcreMatchLimit",             DIR_NOT_USED,              "the matcher keeps its own limits"                 },
    {"SecPcreMatchLimitRecursion",    DIR_NOT_USED,              "the matcher keeps its own limits"                 },
    {"SecServerSignature",            DIR_NOT_USED,              "the proxy keeps the Server header"                },
    {"SecSensorId",                   DIR_NOT_USED,              no_audit                                           },
    {"SecWebAppId",                   DIR_NOT_USED,              "persistent collections are not kept"              },
    {"SecConnEngine",                 DIR_NOT_USED,              "the proxy limits connections itself"              },
    {"SecConnReadStateLimit",         DIR_NOT_USED,              "the proxy limits connections itself"              },
    {"SecConnWriteStateLimit",        DIR_NOT_USED,              "the proxy limits connections itself"              },
    {"SecXmlExternalEntity",          DIR_NOT_USED,              "XML bodies are not parsed with entities"          },
    {"SecInterceptOnError",           DIR_NOT_USED,              "rule errors never block"                          },
    {"SecHttpBlKey",                  DIR_UNSUPPORTED,           "@rbl is not run"                                  },
    {"SecGeoLookupDb",                DIR_UNSUPPORTED,           "@geoLookup is not run"                            },
    {"SecGsbLookupDb",                DIR_UNSUPPORTED,           "@gsbLookup is not run"                            },
    {"SecRemoteRules",                DIR_UNSUPPORTED,           "rules are never fetched"                          },
    {"SecRemoteRulesFailAction",      DIR_UNSUPPORTED,           "rules are never fetched"                          },
    {"SecHashEngine",                 DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecHashKey",                    DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecHashParam",                  DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecHashMethodRx",               DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecHashMethodPm",               DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecContentInjection",           DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecStreamOutBodyInspection",    DIR_UNSUPPORTED,           "reply rewriting is not done"                      },
    {"SecStreamInBodyInspection",     DIR_UNSUPPORTED,           "the body is not rewritten"                        },
    {"SecUploadFileLimit",            DIR_UNSUPPORTED,           "the file count of a multipart body is not limited"},
    {"SecRuleScript",                 DIR_UNSUPPORTED,           "scripts are not run"                              },
    {"SecRuleInheritance",            DIR_UNSUPPORTED,           "there are no nested contexts"                     },
    {"SecRulePerfTime",               DIR_UNSUPPORTED,           "rule timing is not kept"                          },
    {"SecUnicodeCodePage",            DIR_UNSUPPORTED,           "SecUnicodeMapFile names the code page"            },
    {"SecCacheTransformations",       DIR_UNSUPPORTED,           "transformation results are not cached"            },
    {"SecChrootDir",                  DIR_UNSUPPORTED,           "the proxy drops privileges itself"                },
    {"SecGuardianLog",                DIR_UNSUPPORTED,           "there is no guardian log"                         },
    {"SecDisableBackendCompression",  DIR_UNSUPPORTED,           "responses are not inspected"                      },
};

// Linear search without regard to case, so "secrule" finds SecRule. The returned pointer refers to
// the static table and stays valid for the life of the program.
const directive_info* directive_lookup(std::string_view name)
{
    for (const directive_info& d : directive_table)
        if (iequals(name, d.name))
            return &d;
    return nullptr;
}

// Declared ahead because loading is recursive: load_file reads a file, load_buffer splits it and
// calls directive() for each line, and an Include line comes back through include() to load_file.
int load_file(seclang_ruleset* rs, const std::string& path, const seclang_where* from,
              bool optional);
int load_buffer(seclang_ruleset* rs, std::string_view text, const std::string& name);

int include(seclang_ruleset* rs, const seclang_where& w, const std::string& arg, bool optional)
{
    std::string target = join_path(w.dir, unescape_plain(arg));
    if (!has_glob(target))
        return load_file(rs, target, &w, optional);
    std::vector<std::string> files;
    if (expand_glob(target, &files) == -1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "Include " + target + ": cannot read the pattern");
        return -1;
    }
    // IncludeOptional forgives a pattern without matches, but a pattern that cannot be expanded is
    // an error above for both directives.
    if (files.empty() && !optional) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "Include " + target + ": no file matches");
        return -1;
    }
    // A failing file does not stop the ones after it, so a single load reports the errors of all
    // the matched files. The result is -1 if at least one of them failed.
    int rc = 0;
    for (const std::string& f : files)
        if (load_file(rs, f, &w, optional) == -1)
            rc = -1;
    return rc;
}

// Writes *out only for a known word. directive() passes the ruleset's own field, which therefore
// keeps its earlier mode after an error.
int engine_mode(std::string_view s, seclang_engine_mode* out)
{
    if (iequals(s, "On"))
        *out = SECLANG_ENGINE_ON;
    else if (iequals(s, "Off"))
        *out = SECLANG_ENGINE_OFF;
    else if (iequals(s, "DetectionOnly"))
        *out = SECLANG_ENGINE_DETECTION_ONLY;
    else
        return -1;
    return 0;
}

// Loads into a map of its own and moves it into the ruleset only at the end, so a file that fails
// to load leaves an earlier map in place. A later successful SecUnicodeMapFile replaces the
// earlier one.
int load_unicode_map(seclang_ruleset* rs, const seclang_where& w, const std::string& path,
                     int32_t code_page)
{
    auto map = std::make_unique<transform_unicode_map>();
    std::string error;
    if (transform_unicode_load(path, code_page, map.get(), &error) == -1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "SecUnicodeMapFile: " + error);
        return -1;
    }
    // Counts the table entries that are set, -1 being the mark of an unset one. With the four the
    // loader puts in by itself, a count of 4 means the file added nothing for this code page,
    // while 5 means it gave at least one mapping. The map is stored either way.
    int32_t mapped = 0;
    for (int16_t b : map->table)
        mapped += b != -1;
    // The loader always maps the four full stops; a code page the file lacks adds nothing.
    if (mapped <= 4)
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         "SecUnicodeMapFile " + path + ": code page " + std::to_string(code_page) +
                             " maps nothing there: urlDecodeUni keeps the low byte");
    rs->unicode.path = path;
    rs->unicode.code_page = code_page;
    rs->unicode.map = std::move(map);
    return 0;
}

// Shared by the directives that take a single number. The field is passed on to parse_number,
// which does not touch it on bad input. The value is taken from the raw token, as digits hold no
// escapes.
int set_limit(seclang_ruleset* rs, const seclang_where& w, const char* name,
              const std::vector<token>& args, int64_t* field)
{
    if (args.size() != 1 || parse_number(args[0].text, field) == -1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, std::string(name) + " takes one number");
        return -1;
    }
    return 0;
}

// Takes w by non-const reference because it fills in w.id once the rule's id is known, so that
// later diagnostics for the line carry it.
int rule_directive(seclang_ruleset* rs, seclang_where& w, bool secaction,
                   const std::vector<token>& args);
int default_action(seclang_ruleset* rs, const seclang_where& w, const std::vector<token>& args);

// Runs one logical line: split it, look up the name, check the chain state, then act by id. It
// returns -1 after adding an error diagnostic or after a called function failed. Directives that
// are merely not used or not supported add a note and return 0, so they do not fail the load.
int directive(seclang_ruleset* rs, seclang_where& w, const logical_line& ll)
{
    std::vector<token> tokens;
    std::string error;
    if (tokenize(ll.text, &tokens, &error) == -1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, error);
        return -1;
    }
    if (tokens.empty()) // a lone continuation backslash
        return 0;
    const std::string& name = tokens[0].text;
    std::vector<token> args(tokens.begin() + 1, tokens.end());
    const directive_info* d = directive_lookup(name);
    if (d == nullptr) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "unknown directive " + name);
        return -1;
    }
    // While a chain is open the next rule is attached to rs->rules.back(), so nothing that adds,
    // removes or changes rules may come in between. The offending directive is not carried out;
    // the chain is closed so that the lines after it are read normally.
    if (rs->open_chain && d->id != DIR_RULE && d->id != DIR_ACTION) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         std::string(d->name) + " where the chain of the rule before expects " +
                             "a SecRule");
        rs->open_chain = false;
        rs->chain_dropped = false;
        return -1;
    }
    std::vector<std::string> plain;
    for (const token& t : args)
        plain.push_back(unescape_plain(t.text));
    switch (d->id) {
    case DIR_RULE:
        return rule_directive(rs, w, false, args);
    case DIR_ACTION:
        return rule_directive(rs, w, true, args);
    // A marker is stored in rs->rules among the real rules, because its position in that sequence
    // is what gives it meaning as a jump target. Code that walks the rules has to check kind, as
    // seclang_find_rule does.
    case DIR_MARKER: {
        if (plain.size() != 1 || plain[0].empty()) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecMarker takes one name");
            return -1;
        }
        seclang_rule r{};
        r.kind = SECLANG_RULE_MARKER;
        r.file = *w.file;
        r.line = w.line;
        r.marker = plain[0];
        rs->rules.push_back(std::move(r));
        return 0;
    }
    case DIR_DEFAULT_ACTION:
        return default_action(rs, w, args);
    case DIR_ENGINE:
        if (plain.size() != 1 || engine_mode(plain[0], &rs->engine) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecRuleEngine takes On, Off or DetectionOnly");
            return -1;
        }
        return 0;
    case DIR_REMOVE_BY_ID:
        return seclang_remove(rs, w, SECLANG_BY_ID, plain);
    case DIR_REMOVE_BY_TAG:
        return seclang_remove(rs, w, SECLANG_BY_TAG, plain);
    case DIR_REMOVE_BY_MSG:
        return seclang_remove(rs, w, SECLANG_BY_MSG, plain);
    case DIR_UPDATE_TARGET_BY_ID:
        return seclang_update_target(rs, w, SECLANG_BY_ID, plain);
    case DIR_UPDATE_TARGET_BY_TAG:
        return seclang_update_target(rs, w, SECLANG_BY_TAG, plain);
    case DIR_UPDATE_TARGET_BY_MSG:
        return seclang_update_target(rs, w, SECLANG_BY_MSG, plain);
    // The action list is passed with its backslashes, the same form in which rule_directive hands
    // one to seclang_parse_actions. The other update and remove directives receive the unescaped
    // form.
    case DIR_UPDATE_ACTION_BY_ID: {
        std::vector<std::string> raw;
        for (const token& t : args)
            raw.push_back(t.text);
        return seclang_update_action(rs, w, raw);
    }
    case DIR_BODY_ACCESS:
        if (plain.size() != 1 || parse_on_off(plain[0], &rs->body.access) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecRequestBodyAccess takes On or Off");
            return -1;
        }
        return 0;
    case DIR_BODY_LIMIT:
        return set_limit(rs, w, d->name, args, &rs->body.limit);
    case DIR_BODY_NO_FILES_LIMIT:
        return set_limit(rs, w, d->name, args, &rs->body.no_files_limit);
    case DIR_BODY_IN_MEMORY_LIMIT:
        return set_limit(rs, w, d->name, args, &rs->body.in_memory_limit);
    case DIR_BODY_JSON_DEPTH_LIMIT:
        return set_limit(rs, w, d->name, args, &rs->body.json_depth_limit);
    case DIR_ARGUMENTS_LIMIT:
        return set_limit(rs, w, d->name, args, &rs->body.arguments_limit);
    case DIR_COLLECTION_TIMEOUT:
        return set_limit(rs, w, d->name, args, &rs->collection_timeout);
    case DIR_BODY_LIMIT_ACTION:
        if (plain.size() == 1 && iequals(plain[0], "Reject"))
            rs->body.limit_action = 1;
        else if (plain.size() == 1 && iequals(plain[0], "ProcessPartial"))
            rs->body.limit_action = 2;
        else {
            seclang_diag_add(rs, w, SECLANG_ERROR,
                             "SecRequestBodyLimitAction takes Reject or ProcessPartial");
            return -1;
        }
        return 0;
    case DIR_COMPONENT_SIGNATURE:
        if (plain.size() != 1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecComponentSignature takes one text");
            return -1;
        }
        rs->component_signatures.push_back(plain[0]);
        return 0;
    case DIR_UNICODE_MAP_FILE: {
        int64_t cp = 0;
        if (plain.size() != 2 || parse_number(plain[1], &cp) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR,
                             "SecUnicodeMapFile takes a path and a code page");
            return -1;
        }
        return load_unicode_map(rs, w, join_path(w.dir, plain[0]), static_cast<int32_t>(cp));
    }
    case DIR_INCLUDE:
    case DIR_INCLUDE_OPTIONAL:
        if (plain.size() != 1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, std::string(d->name) + " takes one path");
            return -1;
        }
        return include(rs, w, args[0].text, d->id == DIR_INCLUDE_OPTIONAL);
    case DIR_ARGUMENT_SEPARATOR:
        if (plain.size() != 1 || plain[0].size() != 1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecArgumentSeparator takes one character");
            return -1;
        }
        if (plain[0] == "&")
            seclang_diag_add(rs, w, SECLANG_NOT_USED,
                             "SecArgumentSeparator & is the separator the parser uses anyway");
        else
            seclang_diag_add(rs, w, SECLANG_UNSUPPORTED,
                             "SecArgumentSeparator " + plain[0] + ": arguments split at & only");
        return 0;
    case DIR_COOKIE_FORMAT:
        if (plain.size() != 1 || (plain[0] != "0" && plain[0] != "1")) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "SecCookieFormat takes 0 or 1");
            return -1;
        }
        if (plain[0] == "0")
            seclang_diag_add(rs, w, SECLANG_NOT_USED,
                             "SecCookieFormat 0 is the cookie format the parser reads anyway");
        else
            seclang_diag_add(rs, w, SECLANG_UNSUPPORTED,
                             "SecCookieFormat 1: version 1 cookies are read as version 0");
        return 0;
    case DIR_NOT_USED:
        seclang_diag_add(rs, w, SECLANG_NOT_USED, std::string(d->name) + ": " + d->why);
        return 0;
    case DIR_UNSUPPORTED:
        seclang_diag_add(rs, w, SECLANG_UNSUPPORTED, std::string(d->name) + ": " + d->why);
        return 0;
    }
    // Reached only by an id that has no case above; the cases themselves return.
    return 0;
}

// Runs the directives of one text in order and goes on after a failed one, so that a single load
// lists as many problems as possible. name appears in diagnostics and also sets the directory for
// relative includes. w keeps a pointer to it, so it must outlive the call.
int load_buffer(seclang_ruleset* rs, std::string_view text, const std::string& name)
{
    std::vector<logical_line> lines;
    split_lines(text, &lines);
    seclang_where w{&name, 0, 0, dir_of(name)};
    int rc = 0;
    for (const logical_line& ll : lines) {
        w.line = ll.line;
        // rule_directive leaves the id of its rule in w. Without this reset, a diagnostic for the
        // next directive would carry the id of the rule before it.
        w.id = 0;
        if (directive(rs, w, ll) == -1)
            rc = -1;
    }
    // A chain cannot run on into another file. It is closed here, so the next file, or the rest of
    // the including file, starts without an open chain. The error points to chain_line, the last
    // rule that asked for a link, and to the id of the chain's first rule.
    if (rs->open_chain) {
        seclang_where at{&name, rs->chain_line, rs->chain_id, ""};
        seclang_diag_add(rs, at, SECLANG_ERROR, "chain at end of file: no rule follows");
        rs->open_chain = false;
        rs->chain_dropped = false;
        rc = -1;
    }
    return rc;
}

// from is the place of the Include that led here, or null for a file named by the caller of
// seclang_load. Failures to open or read the file are reported at that place, because the file
// itself has no line to point to.
int load_file(seclang_ruleset* rs, const std::string& path, const seclang_where* from,
              bool optional)
{
    // Static because seclang_where holds a pointer to the file name, not a copy.
    static const std::string load = "(load)";
    seclang_where here = from != nullptr ? *from : seclang_where{&load, 0, 0, ""};
    char real[PATH_MAX];
    // The resolved path removes symbolic links and "..", so the loop check below recognises a file
    // that is reached under two different names.
    if (realpath(path.c_str(), real) == nullptr) {
        // Optional covers only a path that does not exist. Other failures, such as a directory
        // that may not be searched, are reported for IncludeOptional too.
        if (optional && errno == ENOENT)
            return 0;
        seclang_diag_add(rs, here, SECLANG_ERROR, path + ": " + std::strerror(errno));
        return -1;
    }
    // The stack holds just the files being read at this moment. Including a file twice in a row is
    // therefore not a loop, although its rules would then report their ids as used twice. A file
    // that includes itself, directly or through others, is refused.
    for (const std::string& open : rs->include_stack)
        if (open == real) {
            seclang_diag_add(rs, here, SECLANG_ERROR, "Include loop: " + path + " is being read");
            return -1;
        }
    std::string text;
    if (!read_file(real, &text)) {
        seclang_diag_add(rs, here, SECLANG_ERROR, path + ": " + std::strerror(errno));
        return -1;
    }
    rs->include_stack.emplace_back(real);
    // Hands over the path as written, not the resolved one. Diagnostics then show the name the
    // user knows, and relative includes start from the directory in the written path, even when
    // the file is a symbolic link to somewhere else.
    int rc = load_buffer(rs, text, path);
    rs->include_stack.pop_back();
    return rc;
}

} // namespace

// Indexes the table directly, as do the accessors after it, so id must be a value of its enum. Id
// 0 reaches the blank row and gives an empty name, not a null pointer.
const char* seclang_variable_name(seclang_variable_id id)
{
    return variable_table[id].name;
}

const char* seclang_operator_name(seclang_operator_id id)
{
    return operator_table[id].name;
}

const char* seclang_action_name(seclang_action_id id)
{
    return action_table[id].name;
}

const char* seclang_ctl_name(seclang_ctl_id id)
{
    return ctl_table[id].name;
}

int seclang_ctl_use(seclang_ctl_id id)
{
    return ctl_table[id].use;
}

int seclang_action_value_kind(seclang_action_id id)
{
    return action_table[id].value;
}

// The actions of which a chain may carry one only on its first rule: rule_directive uses this test
// to refuse them on the links.
bool seclang_action_disruptive(seclang_action_id id)
{
    return id == SECLANG_ACT_ALLOW || id == SECLANG_ACT_BLOCK || id == SECLANG_ACT_DENY ||
           id == SECLANG_ACT_DROP || id == SECLANG_ACT_PASS || id == SECLANG_ACT_PROXY ||
           id == SECLANG_ACT_REDIRECT;
}

bool seclang_action_single(seclang_action_id id)
{
    return action_table[id].single;
}

int seclang_action_use(seclang_action_id id)
{
    return action_table[id].use;
}

bool seclang_operator_crs_used(seclang_operator_id id)
{
    return operator_table[id].crs_used;
}

bool seclang_variable_crs_used(seclang_variable_id id)
{
    return variable_table[id].crs_used;
}

bool seclang_operator_supported(seclang_operator_id id)
{
    return operator_table[id].supported;
}

bool seclang_variable_is_collection(seclang_variable_id id)
{
    return variable_table[id].collection;
}

int seclang_operator_arg_kind(seclang_operator_id id)
{
    return operator_table[id].arg;
}

// This lookup and the three after it compare without case and return the NONE value for an unknown
// name, so the caller decides how to report it. They start at row 1 to keep the blank row from
// matching an empty name.
seclang_variable_id seclang_variable_lookup(std::string_view name)
{
    for (size_t i = 1; i < std::size(variable_table); i++)
        if (iequals(name, variable_table[i].name))
            return static_cast<seclang_variable_id>(i);
    return SECLANG_VAR_NONE;
}

seclang_operator_id seclang_operator_lookup(std::string_view name)
{
    for (size_t i = 1; i < std::size(operator_table); i++)
        if (iequals(name, operator_table[i].name))
            return static_cast<seclang_operator_id>(i);
    return SECLANG_OP_NONE;
}

seclang_action_id seclang_action_lookup(std::string_view name)
{
    for (size_t i = 1; i < std::size(action_table); i++)
        if (iequals(name, action_table[i].name))
            return static_cast<seclang_action_id>(i);
    return SECLANG_ACT_NONE;
}

seclang_ctl_id seclang_ctl_lookup(std::string_view name)
{
    for (size_t i = 1; i < std::size(ctl_table); i++)
        if (iequals(name, ctl_table[i].name))
            return static_cast<seclang_ctl_id>(i);
    return SECLANG_CTL_NONE;
}

// "none" is answered here, before the transformation functions are asked. For other names the
// result comes from transform_name, so it does not depend on how the rule spelled it. An unknown
// name gives a null pointer.
const char* seclang_transformation_lookup(std::string_view name)
{
    if (iequals(name, "none"))
        return "none";
    int id = transform_from_name(name);
    return id == -1 ? nullptr : transform_name(id);
}

// Returns the length of the blank at i so that callers can add it to their index: 1 for a
// white-space character, 2 for a backslash with a newline after it, 0 for text or the end of s. A
// backslash before anything else is text. Values of i at or past the end are allowed.
size_t seclang_blank_at(std::string_view s, size_t i)
{
    if (i < s.size() && is_space(s[i]))
        return 1;
    if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == '\n')
        return 2;
    return 0;
}

bool seclang_iequals(std::string_view a, std::string_view b)
{
    return iequals(a, b);
}

std::string seclang_join_path(const std::string& dir, std::string_view path)
{
    return join_path(dir, path);
}

const char* seclang_diag_kind_name(seclang_diag_kind kind)
{
    switch (kind) {
    case SECLANG_ERROR:
        return "error";
    case SECLANG_UNSUPPORTED:
        return "unsupported";
    case SECLANG_NOT_USED:
        return "not used";
    case SECLANG_WARNING:
        return "warning";
    }
    return "?";
}

std::string seclang_format_diag(const seclang_diag& d)
{
    std::string s = d.file + ":" + std::to_string(d.line) + ": ";
    if (d.rule_id != 0)
        s += "id " + std::to_string(d.rule_id) + ": ";
    s += seclang_diag_kind_name(d.kind);
    s += ": ";
    s += d.text;
    return s;
}

// The one place where diagnostics are added and errors counted. Only SECLANG_ERROR raises
// rs->errors; the other kinds inform without marking the ruleset as faulty. A missing file name
// becomes an empty one.
void seclang_diag_add(seclang_ruleset* rs, const seclang_where& w, seclang_diag_kind kind,
                      std::string text)
{
    rs->diags.push_back({w.file != nullptr ? *w.file : "", w.line, w.id, kind, std::move(text)});
    if (kind == SECLANG_ERROR)
        rs->errors++;
}

// For remarks that would otherwise repeat for many rules. The first call with a key adds a
// diagnostic, later ones only raise its count, and their place and text are dropped. The key
// therefore decides how far the merging goes: rule_directive puts the file name in it to get one
// remark per file.
void seclang_note(seclang_ruleset* rs, const std::string& key, const seclang_where& w,
                  seclang_diag_kind kind, std::string text)
{
    auto it = rs->noted.find(key);
    if (it != rs->noted.end()) {
        rs->noted_count[key]++;
        return;
    }
    // The size before the addition is the index the new diagnostic will have, so this must come
    // before seclang_diag_add. The stored index holds only as long as rs->diags is not reordered
    // or shortened.
    rs->noted[key] = rs->diags.size();
    rs->noted_count[key] = 1;
    seclang_diag_add(rs, w, kind, std::move(text));
}

// Discards whatever the ruleset held, so it belongs before the first load and not between loads
// that are meant to add up.
void seclang_init(seclang_ruleset* rs)
{
    *rs = seclang_ruleset{};
    rs->body = {-1, -1, -1, -1, 0, -1, -1};
    // parse_number never yields a negative value, so -1 can still be told apart from a timeout
    // that a directive has set, including 0.
    rs->collection_timeout = -1;
}

// Adds to what the ruleset already holds; calling it again loads more files into the same rules
// and ids. Here, unlike with IncludeOptional, a pattern that matches nothing is an error.
int seclang_load(seclang_ruleset* rs, std::string_view path_or_glob)
{
    std::string target(path_or_glob);
    if (!has_glob(target))
        return load_file(rs, target, nullptr, false);
    std::vector<std::string> files;
    static const std::string load = "(load)";
    seclang_where w{&load, 0, 0, ""};
    if (expand_glob(target, &files) == -1 || files.empty()) {
        seclang_diag_add(rs, w, SECLANG_ERROR, target + ": no file matches");
        return -1;
    }
    int rc = 0;
    for (const std::string& f : files)
        if (load_file(rs, f, nullptr, false) == -1)
            rc = -1;
    return rc;
}

// Loads text that is not in a file. Relative includes in it use the directory part of name, or the
// working directory if name has no slash. The text is not on the include stack, so only files it
// includes take part in the loop check.
int seclang_load_text(seclang_ruleset* rs, std::string_view text, std::string_view name)
{
    return load_buffer(rs, text, std::string(name));
}

// Searches the top level only. Links of a chain sit inside their first rule and have id 0, so they
// are not found, and markers are skipped because they have no id. The pointer refers into
// rs->rules and should not be kept across a change to it.
const seclang_rule* seclang_find_rule(const seclang_ruleset* rs, int64_t id)
{
    for (const seclang_rule& r : rs->rules)
        if (r.kind != SECLANG_RULE_MARKER && r.id == id)
            return &r;
    return nullptr;
}

// The rule directives live here because they share the tokenizer's view of the arguments.
namespace
{

// Reads a SecRule or SecAction. The rule is either a link, when the rule before it asked for one,
// or a rule of its own that needs a unique id. For three SecRules where the first has id:10 and
// chain, and the second has chain, rs->rules gains one rule with two links, and open_chain goes
// true, true, false.
int rule_directive(seclang_ruleset* rs, seclang_where& w, bool secaction,
                   const std::vector<token>& args)
{
    const char* name = secaction ? "SecAction" : "SecRule";
    // SecRule takes two or three arguments, as the action list at index 2 may be missing. Without
    // it there is no id, so the short form can only stand as a link of a chain. SecAction takes
    // just the list, at index 0.
    size_t need = secaction ? 1 : 2;
    size_t at = secaction ? 0 : 2; // where the action list is
    if (args.size() < need || args.size() > 3 || (secaction && args.size() != 1)) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         std::string(name) + (secaction
                                                  ? " takes an action list"
                                                  : " takes variables, an operator and actions"));
        rs->open_chain = false;
        return -1;
    }
    seclang_rule r{};
    r.kind = secaction ? SECLANG_RULE_SECACTION : SECLANG_RULE_SECRULE;
    r.file = *w.file;
    r.line = w.line;
    r.phase = 2;
    // The chain state is saved and cleared before anything can fail. If the action list cannot be
    // parsed, it is unknown whether this rule chains, and the early return then leaves no link
    // expected. Further down the state is set again from this rule's own chain action.
    bool link = rs->open_chain;
    bool dropped = rs->chain_dropped;
    rs->open_chain = false;
    rs->chain_dropped = false;
    int rc = 0;
    if (args.size() > at && seclang_parse_actions(rs, w, args[at].text, &r.actions) == -1)
        return -1;
    bool chains = false;
    for (const seclang_action& a : r.actions)
        chains = chains || a.id == SECLANG_ACT_CHAIN;
    // A refused rule's links are still read as links, so that they are not taken for rules
    // of their own (each "without an id").
    auto drop_chain = [&] {
        rs->open_chain = chains;
        rs->chain_dropped = chains;
        rs->chain_line = w.line;
        if (!link)
            rs->chain_id = r.id;
        return -1;
    };
    // The id is read before the variables, operator and other actions, so that the diagnostics of
    // those carry it.
    for (const seclang_action& a : r.actions) {
        if (a.id == SECLANG_ACT_ID && seclang_parse_id(a.value, &r.id) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR, "id:" + a.value + " is not a positive number");
            rc = -1;
        }
    }
    // A link has no id of its own; its messages are reported under the id of the chain's first
    // rule.
    w.id = link ? rs->chain_id : r.id;
    if (secaction) {
        // SecAction has no operator in its text. With one that matches unconditionally it can be
        // stored and handled like a SecRule.
        r.op.id = SECLANG_OP_UNCONDITIONAL_MATCH;
    } else {
        if (seclang_parse_variables(rs, w, args[0].text, &r.variables) == -1)
            rc = -1;
        if (seclang_parse_operator(rs, w, args[1].text, &r.op) == -1)
            rc = -1;
    }
    // Validate every value now, so that errors carry this line; seclang_finish merges again.
    seclang_actionset scratch{};
    seclang_actionset_clear(&scratch);
    for (const seclang_action& a : r.actions) {
        if (a.id == SECLANG_ACT_PHASE && seclang_parse_phase(a.value, &r.phase) == -1) {
            seclang_diag_add(rs, w, SECLANG_ERROR,
                             "phase:" + a.value + " is not 1-5, request, response or logging");
            rc = -1;
        }
        if (seclang_digest(rs, w, a, &scratch) == -1)
            rc = -1;
    }
    // The rule is stored all the same, as this is a remark and not an error. It is left out when
    // the rule already has errors, since an operator that failed to parse says nothing useful
    // here.
    if (rc == 0 && !seclang_operator_supported(r.op.id))
        seclang_diag_add(rs, w, SECLANG_UNSUPPORTED,
                         std::string("@") + seclang_operator_name(r.op.id) +
                             " is not run: the rule never matches");
    if (link) {
        for (const seclang_action& a : r.actions) {
            if (seclang_action_disruptive(a.id)) {
                seclang_diag_add(rs, w, SECLANG_ERROR,
                                 std::string(seclang_action_name(a.id)) +
                                     ": disruptive actions belong to the chain's first rule");
                rc = -1;
            } else if (a.id == SECLANG_ACT_ID || a.id == SECLANG_ACT_PHASE ||
                       a.id == SECLANG_ACT_SKIP || a.id == SECLANG_ACT_SKIP_AFTER) {
                seclang_diag_add(rs, w, SECLANG_WARNING,
                                 std::string(seclang_action_name(a.id)) +
                                     " in a chained rule is ignored: the chain's first rule "
                                     "has it");
            }
        }
        // The first rule of this chain was refused and never stored, so rs->rules.back() would be
        // some unrelated rule, or the list could be empty. The link was read for its diagnostics
        // and is now let go, while the chain stays open if this link chains too.
        if (dropped) {
            drop_chain();
            return rc;
        }
        // Still the chain's first rule: the chain was opened right after that rule was pushed, and
        // directive() lets nothing but SecRule and SecAction through while it is open. Links go
        // into its chain and not into rs->rules, so it remains the last one.
        seclang_rule& starter = rs->rules.back();
        // Whatever id and phase the link gave were warned about above and are replaced here: a
        // link has no id and runs in the phase of the chain's first rule.
        r.id = 0;
        r.phase = starter.phase;
        rs->open_chain = chains;
        // Moves on to this link so that an unfinished chain is reported at its last line. chain_id
        // stays with the first rule.
        rs->chain_line = w.line;
        starter.chain.push_back(std::move(r));
        return rc;
    }
    // The missing id is reported only if nothing else went wrong. After "id:x is not a positive
    // number", for instance, a second message about the same id would add nothing.
    if (r.id == 0) {
        if (rc == 0)
            seclang_diag_add(rs, w, SECLANG_ERROR, std::string(name) + " without an id");
        return drop_chain();
    }
    // Checking and claiming the id is one step. A duplicate leaves by this branch and not through
    // the erase below, so the id remains claimed by the rule that had it first.
    if (!rs->ids.insert(r.id).second) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "id " + std::to_string(r.id) + " is used twice");
        return drop_chain();
    }
    if (rc == -1) {
        // This rule is not stored, so the id claimed a moment ago is given back. Otherwise a later
        // correct rule with the same id would be reported as a duplicate.
        rs->ids.erase(r.id);
        return drop_chain();
    }
    // The rule is still stored and its id stays taken. With the file name in the key, a file with
    // a hundred response rules gives one remark.
    if (r.phase == 3 || r.phase == 4)
        seclang_note(rs, "response:" + *w.file, w, SECLANG_NOT_USED,
                     "rules of phases 3 and 4 inspect the response: not run by a proxy that "
                     "inspects requests");
    rs->open_chain = chains;
    rs->chain_line = w.line;
    rs->chain_id = r.id;
    rs->rules.push_back(std::move(r));
    return 0;
}

// Stores the default actions for one phase, at most once per phase over the whole ruleset. The
// slot is filled only after the checks have passed, so a refused directive leaves no partial
// default behind.
int default_action(seclang_ruleset* rs, const seclang_where& w, const std::vector<token>& args)
{
    if (args.size() != 1) {
        seclang_diag_add(rs, w, SECLANG_ERROR, "SecDefaultAction takes one action list");
        return -1;
    }
    std::vector<seclang_action> actions;
    if (seclang_parse_actions(rs, w, args[0].text, &actions) == -1)
        return -1;
    // The phase used when the list names none. It may stand anywhere in the list, because the slot
    // is picked only after the whole list has been read.
    int32_t phase = 2;
    seclang_actionset set{};
    seclang_actionset_clear(&set);
    int rc = 0;
    for (const seclang_action& a : actions) {
        // ModSecurity v3 refuses these in a default (and keeps msg, tag and the rest).
        if (a.id == SECLANG_ACT_ID || a.id == SECLANG_ACT_REV || a.id == SECLANG_ACT_VER ||
            a.id == SECLANG_ACT_CHAIN || a.id == SECLANG_ACT_MATURITY ||
            a.id == SECLANG_ACT_ACCURACY) {
            seclang_diag_add(rs, w, SECLANG_ERROR,
                             std::string(seclang_action_name(a.id)) +
                                 " does not belong in SecDefaultAction");
            rc = -1;
            continue;
        }
        if (a.id == SECLANG_ACT_PHASE) {
            if (seclang_parse_phase(a.value, &phase) == -1) {
                seclang_diag_add(rs, w, SECLANG_ERROR,
                                 "phase:" + a.value + " is not 1-5, request, response or logging");
                rc = -1;
            }
            continue;
        }
        if (seclang_digest(rs, w, a, &set) == -1)
            rc = -1;
    }
    if (rc == -1)
        return -1;
    // A rule's block action stands for whatever the default of its phase says, so a default of
    // block would refer to itself, and one without a disruptive action would leave block with
    // nothing to do.
    if (set.written == SECLANG_DISRUPT_NONE || set.written == SECLANG_DISRUPT_BLOCK) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         "SecDefaultAction needs a disruptive action other than block");
        return -1;
    }
    seclang_default_action& d = rs->defaults[phase];
    // A file name in the slot is the sign that it is taken, so the name stored below must not be
    // empty for a repeat to be noticed. The message gives the place of the first one.
    if (!d.file.empty()) {
        seclang_diag_add(rs, w, SECLANG_ERROR,
                         "SecDefaultAction for phase " + std::to_string(phase) + " was given at " +
                             d.file + ":" + std::to_string(d.line));
        return -1;
    }
    // Counts the rules already loaded in this phase, a chain counting once because its links are
    // not in rs->rules. With some found, the default is still accepted, and the warning only says
    // that its position in the file does not limit its effect.
    int32_t before = 0;
    for (const seclang_rule& r : rs->rules)
        if (r.kind != SECLANG_RULE_MARKER && r.phase == phase)
            before++;
    if (before > 0)
        seclang_diag_add(rs, w, SECLANG_WARNING,
                         "SecDefaultAction for phase " + std::to_string(phase) +
                             " also applies to the " + std::to_string(before) +
                             " rules of that phase loaded before it, as in ModSecurity v3");
    d.file = *w.file;
    d.line = w.line;
    // The list is moved whole, a phase action included. The merged set built above served only for
    // the checks and goes away with this call.
    d.actions = std::move(actions);
    return 0;
}

} // namespace
