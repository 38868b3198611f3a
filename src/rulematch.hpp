// rulematch.hpp: the rule engine's multi-pattern matcher. The @rx patterns and @pm phrase lists
// of many rules that read the same value form one group, compiled at start-up into one
// Vectorscan database; a value is scanned once and only the reported patterns are matched in
// full. The verdict per pattern is that of PCRE2 under the reference engine's options
// (libmodsecurity 3: PCRE2_DOTALL | PCRE2_MULTILINE, bytes rather than UTF-8, an empty pattern
// read as ".*"), and a PCRE2 match that ends in an error (a limit) counts as a match.
#pragma once
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <hs/hs.h>
#include <pcre2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum rulematch_kind : int {
    RULEMATCH_RX = 1, // a regular expression in PCRE syntax
    RULEMATCH_PM = 2, // phrases, any of which occurs anywhere, without regard to ASCII case
};

enum rulematch_flag : int {
    RULEMATCH_CASELESS = 1, // as PCRE2_CASELESS; SecLang writes (?i) in the pattern instead
};

// How a group runs one entry; chosen at start-up and kept in the cache with the database.
enum rulematch_mode : int {
    RULEMATCH_EXACT = 1,     // the database's report is the verdict
    RULEMATCH_PREFILTER = 2, // the database over-approximates; PCRE2 confirms each report
    RULEMATCH_PCRE2 = 3,     // the database refused it in both modes: PCRE2 runs on every value
    RULEMATCH_LITERAL = 4,   // a phrase list; the report is the verdict
    RULEMATCH_REFUSED = 5,   // PCRE2 refused it: never reported (the reference engine refuses
                             // the rule)
};

// What a group's build tells its caller of one entry.
enum rulematch_report_kind : int {
    RULEMATCH_REPORT_REFUSED = 1,     // PCRE2 refused the pattern, or the id is a duplicate
    RULEMATCH_REPORT_PCRE2_ALONE = 2, // Vectorscan refused it: it costs a PCRE2 match per value
    RULEMATCH_REPORT_CACHE = 3,       // the cache entry could not be written (id is 0)
};

// Input of rulematch_group_build; start-up only, nothing is kept of the views.
struct rulematch_entry {
    int32_t id; // the caller's, unique within the group, not 0
    int32_t kind;
    int32_t flags;
    std::string_view pattern;        // RULEMATCH_RX
    const std::string_view* phrases; // RULEMATCH_PM; an empty phrase is ignored
    int32_t phrase_count;
};

struct rulematch_report {
    int32_t id;
    int32_t kind;
    std::string message;
};

// One entry as the group runs it.
struct rulematch_compiled {
    int32_t id;
    int32_t kind;
    int32_t flags;
    int32_t mode;
    pcre2_code* code; // RULEMATCH_RX unless refused; JIT compiled where the platform can
};

// Vectorscan misses a byte sought 64 or more bytes after where a search started (see
// rulematch_scan.cpp): a shorter value cannot meet that, so it is scanned whole.
constexpr int rulematch_short_value = 64;

struct rulematch_group {
    rulematch_compiled* entries; // in the order given; an entry's index is its database id
    int32_t entry_count;
    int32_t* always; // indices of the RULEMATCH_PCRE2 entries
    int32_t always_count;
    int32_t* by_id;          // entry indices sorted by id, for the calls that take an id
    hs_database_t* database; // nullptr when no entry is in it
    // The same expressions in block mode, for values shorter than rulematch_short_value,
    // which it scans several times faster than the vectored database (no stream state);
    // nullptr when it did not compile (the vectored one serves every length then).
    hs_database_t* block;
    int32_t from_cache;    // 1 when the database was read from the cache directory
    int64_t compile_ns;    // wall time of rulematch_group_build
    int32_t capture_count; // the most capturing groups of any pattern
};

// A transaction's allowance of PCRE2 time, shared by the group confirmations and the rules' own
// patterns. PCRE2's match limit bounds one start position, not a value, so a value that makes
// every start position backtrack costs its length squared; the budget bounds the sum.
struct rulematch_budget {
    int64_t limit_ns; // of CLOCK_MONOTONIC; 0: no bound
    int64_t spent_ns;
    int32_t spent; // 1 once spent_ns reached limit_ns: every later match counts as a match
    int32_t hits;  // matches cut short or not run because the budget was spent
};

// Per thread; sized at start-up for every group it is used with (rulematch_scratch_fit).
struct rulematch_scratch {
    hs_scratch_t* hs;
    pcre2_match_data* match_data;
    pcre2_match_context* context; // the match and depth limits; the JIT stack
    pcre2_jit_stack* jit_stack;
    int32_t* candidates; // entry indices reported by the current scan
    uint8_t* seen;       // seen[i] != 0 while entry i is among the candidates
    int32_t capacity;    // of candidates and seen: the largest group fitted
    int32_t candidate_count;
    const char** pieces; // the value cut for the vectored scan
    unsigned* piece_lengths;
    int32_t piece_capacity;
    int32_t max_value;        // bytes
    rulematch_budget* budget; // nullptr: confirmations run unbounded
};

// The ids of the entries that match a value, in no set order, each once.
struct rulematch_result {
    int32_t* ids;
    int32_t count;
    int32_t capacity; // the largest group's entry count
};

// Up to ten captures (TX.0 to TX.9): TX.k is subject[start[k], start[k] + length[k]), or unset
// when start[k] is -1.
struct rulematch_captures {
    int32_t start[10];
    int32_t length[10];
    int32_t count; // of the slots filled, set or unset
};

// Compiles a group. With cache_dir (nullptr or "" for none) the database is read from, or else
// written to, a file named by a hash of the entries, their flags and the library version; a
// missing, stale or damaged file is rebuilt. Reports go to *reports (which may be nullptr).
// nullptr only when the heap or Vectorscan itself fails, with the reason in *reports.
rulematch_group* rulematch_group_build(const rulematch_entry* entries, int count,
                                       const char* cache_dir,
                                       std::vector<rulematch_report>* reports);
void rulematch_group_release(rulematch_group* g);            // nullptr is ignored
int rulematch_mode_of(const rulematch_group* g, int32_t id); // -1 when the id is not there

// max_value: the longest value the scratch is used with; a longer one fails the scan.
rulematch_scratch* rulematch_scratch_create(int max_value); // nullptr when the heap is exhausted
int rulematch_scratch_fit(rulematch_scratch* s, const rulematch_group* g); // 0 or -1
// The PCRE2 limits of the confirmations and captures (defaults: 1000000 and 10000); a value
// that reaches one counts as a match.
void rulematch_scratch_limits(rulematch_scratch* s, uint32_t match_limit, uint32_t depth_limit);
void rulematch_scratch_release(rulematch_scratch* s); // nullptr is ignored

// pcre2_match under a budget (nullptr: none): the start positions are tried in slices through
// the offset limit, so that the clock is read between slices and a spent budget stops the
// search within one slice. The verdict and captures are those of one pcre2_match: the first
// slice with a match holds the leftmost one. The pattern must be compiled with
// PCRE2_USE_OFFSET_LIMIT. Returns pcre2_match's code, or RULEMATCH_BUDGET_SPENT (an error,
// which callers count as a match).
constexpr int RULEMATCH_BUDGET_SPENT = -1000;
// The compile option a pattern needs to be matched in slices: PCRE2_USE_OFFSET_LIMIT, or 0 for
// one whose verdict a later start offset may change (\G, or a verb such as (*COMMIT) that ends
// the whole search); start-up only.
uint32_t rulematch_slice_option(std::string_view pattern);
int rulematch_match(rulematch_budget* b, const pcre2_code* code, const char* data, int n,
                    pcre2_match_data* md, pcre2_match_context* mc);

int rulematch_result_fit(rulematch_result* r, const rulematch_group* g); // 0 or -1
void rulematch_result_release(rulematch_result* r);                      // zeroes *r

// Fills *r with the ids of the group's entries that match data[0, n) and returns their count.
// Allocates nothing. When the scan cannot run (-1 returned: a value longer than the scratch's
// max_value, a scratch or result not fitted to the group, a Vectorscan error) every id is
// reported, so that a broken scan never passes a value.
int rulematch_scan(const rulematch_group* g, rulematch_scratch* s, const char* data, int n,
                   rulematch_result* r);

// The full PCRE2 match of one RULEMATCH_RX entry with its captures: 1 on a match, 0 on none,
// -1 when PCRE2 stopped with an error (a limit: the caller counts it a match, with no
// captures), -2 when the id is not an RX entry of the group.
int rulematch_capture(const rulematch_group* g, rulematch_scratch* s, int32_t id, const char* data,
                      int n, rulematch_captures* out);
