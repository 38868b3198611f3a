// rules.cpp: the transaction record: its arena, the transformation cache and the collections
// that live in the arena.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "rules.hpp"
#include "ascii.hpp"
#include "rulematch.hpp"

#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

static_assert(std::is_trivially_copyable_v<rules_rule>);
static_assert(std::is_trivially_copyable_v<rules_program>);
static_assert(std::is_trivially_copyable_v<rules_tx>);

namespace
{

// PCRE2 memory for per-request compiles, out of the transaction's arena, where free has
// nothing to do: the arena is reset as a whole. The contexts themselves are made before the
// first request, from the heap, and go back there.
void* arena_malloc(size_t n, void* data)
{
    auto* tx = static_cast<rules_tx*>(data);
    if (tx->arena_ready == 0)
        return std::malloc(n);
    return rules_alloc(tx, static_cast<int64_t>(n));
}

void arena_free(void* p, void* data)
{
    auto* tx = static_cast<rules_tx*>(data);
    auto* c = static_cast<char*>(p);
    if (c >= tx->arena && c < tx->arena + tx->arena_capacity)
        return;
    std::free(p);
}

} // namespace

int rules_tx_init(rules_tx* tx, const rules_program* p, int64_t arena_bytes)
{
    *tx = rules_tx{};
    tx->program = p;
    tx->arena = static_cast<char*>(std::malloc(static_cast<size_t>(arena_bytes)));
    tx->arena_capacity = arena_bytes;
    tx->cache_size = 4096;
    tx->cache = static_cast<rules_cache_entry*>(
        std::calloc(static_cast<size_t>(tx->cache_size), sizeof(rules_cache_entry)));
    tx->match_data = pcre2_match_data_create(32, nullptr);
    tx->match_context = pcre2_match_context_create(nullptr);
    tx->budget = new (std::nothrow) rulematch_budget{};
    tx->arena_gcontext = pcre2_general_context_create(arena_malloc, arena_free, tx);
    if (tx->arena_gcontext != nullptr)
        tx->arena_ccontext =
            pcre2_compile_context_create(static_cast<pcre2_general_context*>(tx->arena_gcontext));
    if (tx->arena == nullptr || tx->cache == nullptr || tx->match_data == nullptr ||
        tx->match_context == nullptr || tx->arena_ccontext == nullptr || tx->budget == nullptr) {
        rules_tx_release(tx);
        return -1;
    }
    pcre2_set_match_limit(tx->match_context, p->match_limit);
    pcre2_set_depth_limit(tx->match_context, p->depth_limit);
    tx->budget->limit_ns = p->regex_budget_ns;
    // the JIT's own stack, bounded: without it PCRE2 takes 32 KiB of the thread's
    tx->jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (tx->jit_stack != nullptr)
        pcre2_jit_stack_assign(tx->match_context, nullptr, tx->jit_stack);
    if (p->group_count > 0 && rules_tx_fit_groups(tx) == -1) {
        rules_tx_release(tx);
        return -1;
    }
    tx->arena_ready = 1;
    return 0;
}

int rules_tx_fit_groups(rules_tx* tx)
{
    const rules_program* p = tx->program;
    tx->scratch = rulematch_scratch_create(p->scan_max);
    tx->scanned = new (std::nothrow) rulematch_result{};
    tx->scan_size = 4096;
    tx->scans = static_cast<rules_scan_entry*>(
        std::calloc(static_cast<size_t>(tx->scan_size), sizeof(rules_scan_entry)));
    if (tx->scratch == nullptr || tx->scanned == nullptr || tx->scans == nullptr)
        return -1;
    rulematch_scratch_limits(tx->scratch, p->match_limit, p->depth_limit);
    tx->scratch->budget = tx->budget;
    for (int32_t i = 0; i < p->group_count; i++)
        if (rulematch_scratch_fit(tx->scratch, p->groups[i]) == -1 ||
            rulematch_result_fit(tx->scanned, p->groups[i]) == -1)
            return -1;
    return 0;
}

void rules_tx_release(rules_tx* tx)
{
    tx->arena_ready = 0;
    rulematch_scratch_release(tx->scratch);
    if (tx->scanned != nullptr)
        rulematch_result_release(tx->scanned);
    delete tx->scanned;
    std::free(tx->scans);
    pcre2_jit_stack_free(tx->jit_stack);
    pcre2_match_data_free(tx->match_data);
    pcre2_match_context_free(tx->match_context);
    delete tx->budget;
    pcre2_compile_context_free(static_cast<pcre2_compile_context*>(tx->arena_ccontext));
    pcre2_general_context_free(static_cast<pcre2_general_context*>(tx->arena_gcontext));
    std::free(tx->arena);
    std::free(tx->cache);
    *tx = rules_tx{};
}

void* rules_alloc(rules_tx* tx, int64_t n)
{
    int64_t at = (tx->arena_used + 15) & ~int64_t{15};
    if (n < 0 || at + n > tx->arena_capacity) {
        tx->result.arena_exhausted = 1;
        return nullptr;
    }
    tx->arena_used = at + n;
    return tx->arena + at;
}

char* rules_copy(rules_tx* tx, const char* s, int64_t n)
{
    char* out = static_cast<char*>(rules_alloc(tx, n + 1));
    if (out == nullptr)
        return nullptr;
    if (n > 0)
        std::memcpy(out, s, static_cast<size_t>(n));
    out[n] = 0;
    return out;
}

bool rules_iequal(const char* a, int32_t an, const char* b, int32_t bn)
{
    return an >= 0 && bn >= 0 &&
           ascii_iequal(std::string_view(a, static_cast<size_t>(an)),
                        std::string_view(b, static_cast<size_t>(bn)));
}

int rules_coll_reserve(rules_tx* tx, int variable, int32_t capacity)
{
    rules_coll* c = &tx->vars[variable];
    if (c->capacity - c->count >= capacity)
        return 0;
    // Grows inside the arena: the old items stay where they were, as garbage until the reset.
    int32_t want = c->count + (capacity > 8 ? capacity : 8);
    auto* items =
        static_cast<rules_kv*>(rules_alloc(tx, int64_t{want} * int64_t{sizeof(rules_kv)}));
    if (items == nullptr)
        return -1;
    if (c->count > 0)
        std::memcpy(items, c->items, sizeof(rules_kv) * static_cast<size_t>(c->count));
    c->items = items;
    c->capacity = want;
    return 0;
}

int rules_coll_add(rules_tx* tx, int variable, const char* key, int32_t key_length,
                   const char* value, int32_t value_length)
{
    rules_coll* c = &tx->vars[variable];
    if (c->count == c->capacity &&
        rules_coll_reserve(tx, variable, c->capacity < 8 ? 8 : c->capacity) == -1)
        return -1;
    c->items[c->count++] = rules_kv{key, key_length, value, value_length};
    return 0;
}

void rules_set_scalar(rules_tx* tx, int variable, const char* value, int32_t length)
{
    rules_coll* c = &tx->vars[variable];
    if (c->capacity == 0 && rules_coll_reserve(tx, variable, 1) == -1)
        return;
    c->items[0] = rules_kv{"", 0, value, length};
    c->count = 1;
}

const rules_kv* rules_tx_lookup(rules_tx* tx, const char* key, int32_t n)
{
    const rules_coll& c = tx->vars[SECLANG_VAR_TX];
    if (n <= 0) {
        for (int32_t i = 0; i < c.count; i++)
            if (c.items[i].key_length == n)
                return &c.items[i];
        return nullptr;
    }
    // the CRS keeps a hundred TX variables and looks one up for nearly every rule: the length
    // and the last byte (where "..._pl1" and "..._pl2" differ) sort out most before the
    // full comparison
    auto last = static_cast<unsigned char>(key[n - 1] | 0x20);
    for (int32_t i = 0; i < c.count; i++) {
        const rules_kv& kv = c.items[i];
        if (kv.key_length == n && static_cast<unsigned char>(kv.key[n - 1] | 0x20) == last &&
            rules_iequal(kv.key, n, key, n))
            return &c.items[i];
    }
    return nullptr;
}

void rules_tx_set(rules_tx* tx, const char* key, int32_t kn, const char* value, int32_t vn)
{
    const rules_kv* found = rules_tx_lookup(tx, key, kn);
    if (found != nullptr) {
        auto* kv = const_cast<rules_kv*>(found);
        kv->value = value;
        kv->value_length = vn;
        return;
    }
    rules_coll_add(tx, SECLANG_VAR_TX, key, kn, value, vn);
}

int rules_evaluate(rules_tx* tx, const rules_request* r)
{
    rules_tx_begin(tx, r);
    if (rules_tx_phase(tx, 1) == RULES_DISRUPTED)
        return RULES_DISRUPTED;
    return rules_tx_phase(tx, 2);
}
