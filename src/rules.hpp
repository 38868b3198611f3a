// rules.hpp: the rule engine's evaluator for the request phases (1 and 2), with the verdicts
// of the reference engine (libmodsecurity 3.0.9). rules_compile turns a finished SecLang
// ruleset into a program of plain records (start-up code, standard library allowed); a
// rules_tx evaluates one request view against it with nothing but its own arena, which is
// sized once and reset per transaction.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ruleop.hpp"
#include "seclang.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;
struct rulematch_group;
struct rulematch_scratch;
struct rulematch_result;
struct rulematch_budget;

enum rules_op_kind : int {
    RULES_OP_SIMPLE = 1, // a ruleop record
    RULES_OP_RX = 2,
    RULES_OP_PM = 3, // @pm and @pmFromFile: one caseless alternation of the phrases
    RULES_OP_DETECT_SQLI = 4,
    RULES_OP_DETECT_XSS = 5,
    RULES_OP_UNSUPPORTED = 6, // never matches; rules_compile said why
};

enum rules_result_code : int {
    RULES_PASS = 0,
    RULES_DISRUPTED = 1,
};

// A text with %{...} macros, expanded per request into the arena.
struct rules_text_part {
    int32_t macro;    // 0: literal text
    int32_t variable; // seclang_variable_id of a macro
    const char* text; // literal, or the macro's key after the dot (lower case; length 0: none)
    int32_t length;
    int32_t tx_name; // %{tx.KEY}: 1 + the key's index in the program's TX names; 0 none
};
struct rules_text {
    const rules_text_part* parts;
    int32_t count;
};

struct rules_target {
    int32_t variable; // seclang_variable_id
    int32_t selector; // seclang_selector_kind
    int32_t count;    // &VAR
    const char* key;  // SECLANG_SEL_KEY: the key as written
    int32_t key_length;
    pcre2_real_code_8* regex; // SECLANG_SEL_REGEX: caseless, as the reference engine does
    const char* count_key;    // the key &VAR reports: the key, or regex(PATTERN)
    int32_t count_key_length;
    int32_t tx_name;    // TX:KEY: 1 + the key's index in the program's TX names; 0 none
    int32_t collection; // seclang_variable_is_collection, kept: it is asked per value
    // SECLANG_SEL_REGEX that is a plain word (rules_regex_literal): the word, compared
    // without PCRE2. literal_mode 0: PCRE2 decides.
    int32_t literal_mode;
    const char* literal;
    int32_t literal_length;
};

enum rules_literal_mode : int {
    RULES_LITERAL_NONE = 0,
    RULES_LITERAL_CONTAINS = 1, // word, word.*, wor(d*): anywhere in the key
    RULES_LITERAL_PREFIX = 2,   // ^word ...: at the key's start
};

struct rules_setvar {
    int32_t op;         // seclang_setvar_op
    int32_t collection; // only TX is kept per transaction; the others are counted as skipped
    rules_text name;
    rules_text value;
    int32_t has_value;
    int32_t tx_name; // a name without macros: 1 + its index in the program's TX names; 0 none
};

struct rules_id_range {
    int64_t first;
    int64_t last;
};

struct rules_ctl {
    int32_t id; // seclang_ctl_id
    int32_t number;
    int32_t engine;
    const rules_id_range* ids;
    int32_t id_count;
    const char* tag;
    int32_t tag_length;
    const rules_target* targets;
    int32_t target_count;
};

struct rules_op {
    int32_t kind; // rules_op_kind
    int32_t negated;
    ruleop simple;
    pcre2_real_code_8* regex; // rx, pm
    rules_text arg;           // an @rx argument with macros: compiled per request
    int32_t arg_macros;
    const char* const* phrases; // pm: the phrases as written, for capture's TX.0
    const int32_t* phrase_lengths;
    int32_t phrase_count;
};

// Where the values of one target of an @rx/@pm rule are scanned: the group, and the rule's
// entry there. group -1: the rule runs its own PCRE2 pattern on them.
struct rules_fast {
    int32_t group;
    int32_t id;
};

struct rules_rule {
    int64_t id;    // the chain starter's id on its links too
    int32_t kind;  // seclang_rule_kind
    int32_t phase; // 1 or 2
    int32_t link;  // 0 for a starter; 1, 2, ... for its links
    int32_t chain; // 1 when the next record is this rule's next link
    const rules_target* targets;
    int32_t target_count;
    const rules_target* exclusions; // !VAR:key
    int32_t exclusion_count;
    const int32_t* transforms;
    int32_t transform_count;
    int32_t tchain; // index of the distinct transformation list
    int32_t tnode;  // the list as a node of the program's prefix tree (0: no transformation)
    rules_op op;
    int32_t disruptive; // seclang_disruptive, effective (never BLOCK)
    int32_t allow_scope;
    int32_t status;
    rules_text redirect;
    int32_t log;
    int32_t capture;
    int32_t multi_match;
    rules_text msg;
    rules_text logdata;
    const rules_text* tags;
    const char* const* tag_raw; // tags as written, for ctl:ruleRemoveByTag
    int32_t tag_count;
    int32_t severity;
    const rules_setvar* setvars;
    int32_t setvar_count;
    int32_t skip;
    const char* skip_after; // marker name, nullptr none
    int32_t skip_after_length;
    int32_t skip_to; // index of the marker skip_after names later in this phase; 0 none
    const rules_ctl* ctls;
    int32_t ctl_count;
    const char* marker; // SECLANG_RULE_MARKER
    int32_t marker_length;
    const rules_fast* fast; // per target; nullptr when no target is scanned by a group
    // 1: a simple operator without macros on the values as they are (no transformation, no
    // multiMatch), so a value goes straight to ruleop_match
    int32_t plain;
    // 1: every target reads a collection that stays as it is while a phase runs (rules_fixed
    // variable), so with all of them empty the rule has no value and does not match
    int32_t fixed_reads;
    uint64_t reads[4];    // its targets' variables: bit v % 64 of reads[v / 64]
    uint64_t excludes[4]; // the variables of its exclusions, alike
};

// Fills *fingerprint (up to cap bytes, NUL-terminated) and returns 1 on a detection, else 0.
using rules_detect_fn = int (*)(void* arg, const char* value, int n, char* fingerprint, int cap);

struct rules_program {
    const rules_rule* rules; // phase 1, then phase 2; markers appear in both
    int32_t rule_count;
    int32_t phase_begin[3]; // [1], [2]: index of the phase's first record
    int32_t phase_end[3];
    int32_t tchain_count;
    // Every prefix of every transformation list is a node: its last transformation and the
    // node of the list without it (0: the value itself). A value is transformed once per node,
    // so lists that start alike share the work.
    const int32_t* tnode_parent;
    const int32_t* tnode_transform;
    int32_t tnode_count;  // nodes 1 .. tnode_count - 1
    int32_t engine;       // seclang_engine_mode; UNSET runs as On
    int32_t body_access;  // 1 On, 0 Off
    int64_t body_limit;   // bytes; past it the body is inspected up to the limit
    int32_t body_reject;  // SecRequestBodyLimitAction Reject: a longer body is refused (403)
    int32_t json_depth;   // nesting the JSON body processor accepts
    int32_t args_limit;   // arguments kept per request (SecArgumentsLimit), 0 no limit
    uint32_t match_limit; // PCRE2 match limit; reaching it counts as a match
    const transform_unicode_map* unicode;
    // The detector's hooks, filled by rules_compile with detect.hpp's; nullptr: the operator
    // never matches and each evaluation is counted in the result.
    rules_detect_fn detect_sqli;
    rules_detect_fn detect_xss;
    void* detect_arg;
    rulematch_group* const* groups; // the @rx/@pm groups, by phase, target and tchain
    int32_t group_count;
    const int32_t* group_min_length; // per group: shorter values run the rules' own patterns
    int32_t groups_from_cache;
    int32_t scan_max;        // bytes; a longer value runs the rules' own patterns
    uint32_t depth_limit;    // PCRE2 depth limit (the interpreter's; the JIT has its stack)
    void* store;             // start-up allocations, freed by rules_release
    int64_t no_files_limit;  // SecRequestBodyNoFilesLimit bytes for a multipart body, 0 none
    int64_t regex_budget_ns; // PCRE2 time per transaction; past it every match counts as one
    // Every TX name the program writes without macros (in lower case), so that a rule finds
    // its variable by index rather than by name. The first ten are the captures "0".."9".
    const char* const* tx_names;
    const int32_t* tx_name_lengths;
    const uint32_t* tx_name_hashes;
    int32_t tx_name_count;
    const int32_t* tx_name_map;     // open addressing by hash: 1 + index, 0 empty
    int32_t tx_name_map_size;       // power of two
    const int32_t* fixed_variables; // every variable of a rule's reads, once
    int32_t fixed_variable_count;
    // 0: no rule of phase 1 can refuse a request (rules_compile proved each deny, drop and
    // redirect there unable to match), so phase 1 need not run before the body is read
    int32_t phase1_refuses;
};

// Start-up choices of rules_compile_with; a zeroed record is what rules_compile does.
struct rules_compile_options {
    const char* cache_dir;      // where group databases are kept between starts; nullptr: none
    int32_t pcre2_only;         // 1: every @rx and @pm by its own PCRE2 pattern (for comparison)
    uint32_t match_limit;       // PCRE2 match limit, 0: the default (100000)
    int32_t scan_max;           // bytes, 0: the default (65536)
    int32_t threads;            // compiling the groups, 0: the default (4)
    int32_t group_by_tchain;    // 1: a group per transformation list too (more, smaller scans)
    int32_t group_min;          // rules fewer than this keep their own patterns, 0: the default (3)
    int32_t small_group_length; // ... on values shorter than this (bytes), 0: the default
                                // (128); -1: on every value (no groups below group_min)
    int32_t regex_budget_ms;    // PCRE2 time per transaction, 0: the default (200), -1: no bound
};

// A request as the proxy hands it over: bytes as received.
struct rules_header {
    const char* name;
    int32_t name_length;
    const char* value;
    int32_t value_length;
};
struct rules_request {
    const char* method;
    int32_t method_length;
    const char* uri; // the request target as in the request line
    int32_t uri_length;
    const char* version; // "1.1"
    int32_t version_length;
    const rules_header* headers;
    int32_t header_count;
    const char* body; // nullptr when none (or not held)
    int64_t body_length;
    const char* remote_addr;
    int32_t remote_addr_length;
    int32_t remote_port;
    const char* server_addr;
    int32_t server_addr_length;
    int32_t server_port;
};

struct rules_match {
    int64_t id;
    int32_t phase;
    int32_t log; // the rule logs (the reference engine reports only these)
    int32_t severity;
    int32_t disruptive;
    const char* msg;
    int32_t msg_length;
    const char* logdata;
    int32_t logdata_length;
    const char* var_name; // MATCHED_VAR_NAME of the last match
    int32_t var_name_length;
    const char* value;
    int32_t value_length;
};

// Valid until the next rules_tx_begin: texts and the match table live in the arena.
struct rules_result {
    int32_t disrupted;
    int32_t status;
    int64_t rule_id; // that disrupted; 0 none
    int32_t action;  // seclang_disruptive
    const char* redirect;
    int32_t redirect_length;
    const rules_match* matches; // the matched rules that log or disrupt, in order
    int32_t match_count;
    int32_t matches_dropped;  // past the table
    int32_t unsupported;      // evaluations of an operator that is not done yet
    int32_t body_not_done;    // 1: an XML body, not processed yet
    int32_t arena_exhausted;  // 1: values were left out for want of arena
    int32_t regex_limit_hits; // PCRE2 match-limit hits (counted as matches)
    int32_t scans;            // values scanned through a group
    int32_t budget_hits;      // matches counted as matches because the regex budget was spent
    int64_t budget_rule_id;   // the rule evaluated when the budget ran out; 0 none
};

struct rules_kv {
    const char* key;
    int32_t key_length;
    const char* value;
    int32_t value_length;
};
struct rules_coll {
    rules_kv* items;
    int32_t count;
    int32_t capacity;
};

// One value scanned through one group: the ids of the group's entries that match it.
struct rules_scan_entry {
    const char* value;
    int32_t length;
    int32_t group;
    uint32_t generation;
    int32_t count; // -1: the scan failed; the rules run their own patterns
    const int32_t* ids;
};

// A value of a grouped rule's target: its bytes after the rule's transformations and their
// scan through the group, so that the rules of a group that share a transformation list find
// their verdict on an argument in one look-up. Kept by the argument's pointer.
struct rules_pair_entry {
    const char* in;
    int32_t in_length;
    int32_t tnode;
    int32_t group;
    uint32_t generation;
    const char* out;
    int32_t out_length;
    int32_t count; // as rules_scan_entry
    const int32_t* ids;
};

struct rules_cache_entry {
    const char* in;
    int32_t in_length;
    int32_t tnode;
    uint32_t generation;
    const char* out;
    int32_t out_length;
};

// Where a TX variable sits in the TX collection, by the hash of its name without case: the
// CRS looks one of its hundred variables up for nearly every rule. Valid while generation is
// the transaction's index generation.
struct rules_tx_slot {
    uint32_t generation;
    uint32_t hash;
    int32_t item;
};

// A match whose MATCHED_* variables are not written yet: most matches (the CRS's setup rules
// and paranoia-level skips) are followed by a rule that does not match, which empties them
// again, and nothing reads them in between. rules_matched_settle writes them, in order,
// before anything reads them.
struct rules_pending_match {
    int32_t variable;
    const char* key; // stays where it is, as the value does
    int32_t key_length;
    const char* value;
    int32_t value_length;
};

// ctl:ruleRemoveTargetById/ByTag, for the rest of the transaction.
struct rules_removed_target {
    int64_t first; // by id: the range
    int64_t last;
    const char* tag; // by tag when not nullptr
    int32_t tag_length;
    const rules_target* target;
};

struct rules_tx {
    const rules_program* program;
    char* arena;
    int64_t arena_capacity;
    int64_t arena_used;
    rules_cache_entry* cache; // outside the arena, validated by generation
    int32_t cache_size;       // power of two
    uint32_t generation;
    pcre2_real_match_data_8* match_data;
    pcre2_real_match_context_8* match_context;
    pcre2_real_jit_stack_8* jit_stack;
    rulematch_budget* budget;   // the program's regex budget, reset per transaction
    rulematch_scratch* scratch; // fitted to every group of the program
    rulematch_result* scanned;  // the scan's output before it is kept in the arena
    rules_scan_entry* scans;    // outside the arena, validated by generation
    int32_t scan_size;          // power of two
    rules_pair_entry* pairs;    // outside the arena, validated by generation
    int32_t pair_size;          // power of two
    void* arena_gcontext;       // PCRE2 contexts allocating from the arena (per-request @rx)
    void* arena_ccontext;
    int32_t arena_ready; // 0 while the contexts are made (from the heap)
    const rules_request* request;
    rules_coll vars[SECLANG_VAR_XML + 1];
    rules_tx_slot* tx_slots; // outside the arena: the TX collection's index
    int32_t tx_slot_count;   // power of two
    uint32_t tx_generation;  // of the index; moves on per transaction and per rebuild
    int32_t tx_unindexed;    // 1: a variable found no slot; look-ups walk the collection
    int32_t* tx_name_items;  // per program TX name: 1 + its item in the TX collection, 0 unset
    int32_t engine;
    int32_t body_access;
    int32_t body_processor; // 0 none, 1 URLENCODED, 2 MULTIPART, 3 JSON, 4 XML
    int32_t force_body_variable;
    int32_t allow; // 0 none, else 1 + seclang_allow_scope
    int32_t args_count;
    rules_id_range* removed_ids;
    int32_t removed_id_count;
    const char** removed_tags;
    int32_t* removed_tag_lengths;
    int32_t removed_tag_count;
    rules_removed_target* removed_targets;
    int32_t removed_target_count;
    rules_match* matches;
    int32_t match_capacity;
    rules_result result;
    int32_t skip_rules;
    const char* skip_marker;
    int32_t skip_marker_length;
    int32_t skipping_marker;
    int32_t skip_to;       // the marker's index when this phase holds it, else 0 (compare names)
    int32_t matched_clean; // 1 while the MATCHED_* variables are as clean_matched leaves them
    rules_pending_match pending[8]; // matches after those in the MATCHED_* variables
    int32_t pending_count;
    uint64_t filled[4]; // the program's fixed variables that hold values in this phase
};

// Start-up. Takes phases 1 and 2 of a finished ruleset (rs->finished), compiles operators and
// selectors, reads @pmFromFile files, and adds a diagnostic to *diags for each rule whose
// operator the engine does not run. The program uses the ruleset's unicode map, so the
// ruleset outlives it. Returns 0, or -1 with *error set.
int rules_compile(rules_program* p, const seclang_ruleset* rs, std::vector<seclang_diag>* diags,
                  std::string* error);
// The same with choices; rules_compile is this with a zeroed options record.
int rules_compile_with(rules_program* p, const seclang_ruleset* rs,
                       const rules_compile_options& options, std::vector<seclang_diag>* diags,
                       std::string* error);
void rules_release(rules_program* p);

// Sizes a transaction once: arena_bytes bounds everything a request needs (decoded arguments,
// transformed values, expanded texts). 0, or -1 when the memory is not there.
int rules_tx_init(rules_tx* tx, const rules_program* p, int64_t arena_bytes);
void rules_tx_release(rules_tx* tx);

// One transaction: rules_tx_begin (resets the arena, builds the head's collections), then
// rules_tx_phase(1), then, with the body view filled, rules_tx_phase(2). A phase after a
// disruption does nothing. Returns RULES_PASS or RULES_DISRUPTED; tx->result tells the rest.
int rules_tx_begin(rules_tx* tx, const rules_request* r);
int rules_tx_phase(rules_tx* tx, int phase);
// Both phases at once.
int rules_evaluate(rules_tx* tx, const rules_request* r);

// Between the module's files.
int rules_tx_fit_groups(rules_tx* tx);      // the scan's scratch and tables; 0 or -1
void* rules_alloc(rules_tx* tx, int64_t n); // nullptr (and result.arena_exhausted) when full
char* rules_copy(rules_tx* tx, const char* s, int64_t n);
int rules_coll_add(rules_tx* tx, int variable, const char* key, int32_t key_length,
                   const char* value, int32_t value_length);
int rules_coll_reserve(rules_tx* tx, int variable, int32_t capacity);
void rules_set_scalar(rules_tx* tx, int variable, const char* value, int32_t length);
bool rules_iequal(const char* a, int32_t an, const char* b, int32_t bn);
int rules_add_argument(rules_tx* tx, int origin, const char* key, int32_t key_length,
                       const char* value, int32_t value_length); // origin: ARGS_GET, ARGS_POST
int rules_parse_arguments(rules_tx* tx, int origin, const char* s, int64_t n);
void rules_collect_head(rules_tx* tx);
void rules_collect_body(rules_tx* tx);
int rules_json_parse(rules_tx* tx, const char* s, int64_t n, const char** error);
// The multipart body processor: ARGS, FILES*, MULTIPART_* and REQBODY_ERROR* as v3 sets them.
// 0, or -1 when REQBODY_ERROR is 1 for a parse error or the arena's end.
int rules_multipart_parse(rules_tx* tx, const char* s, int64_t n);
// Macro expansion into the arena; *n gets the length. Never nullptr (an empty text instead).
const char* rules_expand(rules_tx* tx, const rules_rule* r, const rules_text& t, int32_t* n);
const rules_kv* rules_tx_lookup(rules_tx* tx, const char* key, int32_t n);
void rules_tx_reindex(rules_tx* tx); // after the TX collection changed other than by rules_tx_set
// The same by the program's TX name index (name 0: by key).
const rules_kv* rules_tx_find(rules_tx* tx, int32_t name, const char* key, int32_t n);
void rules_tx_store(rules_tx* tx, int32_t name, const char* key, int32_t kn, const char* value,
                    int32_t vn);
uint32_t rules_name_hash(const char* key, int32_t n); // FNV-1a of the key in lower case
// Start-up: whether a caseless key pattern selects exactly the keys holding one word of
// letters, digits, '_' and '-' (rules_literal_mode; *word filled), as the CRS's /__utm/ and
// /^header_name_/ do.
int rules_regex_literal(std::string_view pattern, std::string* word);
bool rules_literal_selects(int mode, const char* word, int32_t wn, const char* key, int32_t kn);
void rules_tx_set(rules_tx* tx, const char* key, int32_t kn, const char* value, int32_t vn);
void rules_run_setvars(rules_tx* tx, const rules_rule* r);
void rules_run_after_match(rules_tx* tx, const rules_rule* r);
void rules_matched_settle(rules_tx* tx); // the pending matches into MATCHED_*, before a read
// MATCHED_VAR, MATCHED_VAR_NAME, MATCHED_VARS and MATCHED_VARS_NAMES
bool rules_matched_variable(int variable);
// Not written while a phase runs (TX, MATCHED_* and what a ctl sets are), nor made up per
// evaluation (counts, ARGS_COMBINED_SIZE): its values are there from the phase's start.
bool rules_fixed_variable(int variable);
int rules_coll_variable(int origin); // the ARGS_*_NAMES beside ARGS_GET/ARGS_POST
