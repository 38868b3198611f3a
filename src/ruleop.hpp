// ruleop.hpp: the rule operators that are neither regular expressions nor phrase sets, with
// the reference engine's (libmodsecurity 3.0.9) semantics. An operator's argument is compiled
// once at start-up into a ruleop record; matching reads it and allocates nothing. Negation
// ("!@op") is the evaluator's.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

enum ruleop_kind : int {
    RULEOP_STREQ = 1,
    RULEOP_CONTAINS = 2,
    RULEOP_CONTAINS_WORD = 3,
    RULEOP_BEGINS_WITH = 4,
    RULEOP_ENDS_WITH = 5,
    RULEOP_WITHIN = 6,
    RULEOP_EQ = 7,
    RULEOP_GE = 8,
    RULEOP_GT = 9,
    RULEOP_LE = 10,
    RULEOP_LT = 11,
    RULEOP_VALIDATE_BYTE_RANGE = 12,
    RULEOP_VALIDATE_URL_ENCODING = 13,
    RULEOP_VALIDATE_UTF8_ENCODING = 14,
    RULEOP_IP_MATCH = 15,
    RULEOP_UNCONDITIONAL_MATCH = 16,
    RULEOP_NO_MATCH = 17,
};

enum ruleop_compile_result : int {
    RULEOP_COMPILED = 0,
    RULEOP_UNKNOWN = 1,      // not an operator of this module (@rx, @pm, ... or a typo)
    RULEOP_BAD_ARGUMENT = 2, // the reference engine refuses the rule too; *error says why
};

struct ruleop_net {
    uint8_t addr[16]; // network order; the bits past prefix are 0
    int32_t family;   // 4 or 6
    int32_t prefix;   // 1-32 or 1-128
};

struct ruleop {
    int32_t kind;
    // 1 when the argument holds a %{...} macro: the evaluator expands it for each request and
    // calls ruleop_match_with. The reference engine expands macros for the text and number
    // operators only; the others take their argument as written.
    int32_t expand;
    char* text; // the argument as written, owned; ruleop_release frees it
    int32_t text_length;
    int32_t ignored_ranges; // validateByteRange: parts the reference engine skips silently
    int64_t number;         // eq: the argument as an int (0 when it is none); ge-lt: as atoll
    uint8_t allowed[32];    // validateByteRange: bit (b & 7) of allowed[b >> 3] allows byte b
    ruleop_net* nets;       // ipMatch, owned
    int32_t net_count;
};

// Compiles "@name argument" (name without '@', matched without regard to case) into *op,
// which it zeroes first. Start-up code.
int ruleop_compile(ruleop* op, std::string_view name, std::string_view argument,
                   std::string* error);
void ruleop_release(ruleop* op); // frees what ruleop_compile allocated; the record stays zeroed

// 1 when the operator matches value[0, n), else 0. With op->expand set, this uses the
// argument as written; the evaluator calls ruleop_match_with instead.
int ruleop_match(const ruleop* op, const char* value, int n);
// As ruleop_match, with arg[0, arg_n) in place of the compiled argument (macro expanded).
int ruleop_match_with(const ruleop* op, const char* arg, int arg_n, const char* value, int n);

// The reference engine's number conversions: std::stoi (0 when there is no number or it is
// outside int) and atoll (saturating). Both read up to the first NUL.
int ruleop_stoi(const char* s, int n);
int64_t ruleop_atoll(const char* s, int n);
