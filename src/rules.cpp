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

// Plain assignment resets these records, and nothing in them runs a destructor. A member that
// manages its own memory, such as a std::string, stops the build here; memory is instead given
// back by explicit release calls.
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
    // The flag picks the source: until rules_tx_init sets arena_ready the block comes from the
    // heap, afterwards from the arena. A full arena returns nullptr, which PCRE2 sees as a failed
    // allocation.
    auto* tx = static_cast<rules_tx*>(data);
    if (tx->arena_ready == 0)
        return std::malloc(n);
    return rules_alloc(tx, static_cast<int64_t>(n));
}

void arena_free(void* p, void* data)
{
    auto* tx = static_cast<rules_tx*>(data);
    auto* c = static_cast<char*>(p);
    // Heap and arena blocks both arrive here, so the address decides, not arena_ready. Passing an
    // arena address to std::free would corrupt the heap.
    if (c >= tx->arena && c < tx->arena + tx->arena_capacity)
        return;
    std::free(p);
}

uint32_t name_hash(const char* key, int32_t n)
{
    return rules_name_hash(key, n);
}

// The program's index of a TX name: 1 + index, 0 when the program never names it.
int32_t program_name(const rules_program* p, uint32_t h, const char* key, int32_t n)
{
    // Without this test the mask below would be built from size 0 and the probe would read an
    // empty map.
    if (p->tx_name_map_size == 0)
        return 0;
    uint32_t mask = static_cast<uint32_t>(p->tx_name_map_size - 1);
    for (uint32_t k = 0;; k++) { // the map is at most half full: an empty entry ends it
        int32_t name = p->tx_name_map[(h + k) & mask];
        if (name == 0)
            return 0;
        // Equal hashes do not prove equal names, so length and text are compared as well; the hash
        // goes first because it rejects most entries cheaply.
        if (p->tx_name_hashes[name - 1] == h && p->tx_name_lengths[name - 1] == n &&
            rules_iequal(p->tx_names[name - 1], n, key, n))
            return name;
    }
}

// Shared by index_item and rules_tx_lookup: a look-up that probed fewer slots than the insert
// would miss variables that are there.
constexpr uint32_t slot_probes = 16;

// Takes the first stale slot from the hash onwards, wrapping at the table's end. With 2048 slots,
// hash 2050 starts at slot 2 and may go as far as slot 17. It does not look for an existing entry,
// so callers add an item once per generation.
void index_item(rules_tx* tx, uint32_t h, int32_t item)
{
    uint32_t mask = static_cast<uint32_t>(tx->tx_slot_count - 1);
    for (uint32_t k = 0; k < slot_probes; k++) {
        rules_tx_slot& s = tx->tx_slots[(h + k) & mask];
        if (s.generation != tx->tx_generation) {
            // Stores the item's position, not its address, so the slot stays right when the
            // collection moves to a larger block.
            s = rules_tx_slot{tx->tx_generation, h, item};
            return;
        }
    }
    tx->tx_unindexed = 1; // so many variables that the index gave up: the walk stays exact
}

const rules_kv* walk_tx(const rules_coll& c, const char* key, int32_t n)
{
    for (int32_t i = 0; i < c.count; i++)
        if (c.items[i].key_length == n && rules_iequal(c.items[i].key, n, key, n))
            return &c.items[i];
    return nullptr;
}

} // namespace

// Overwrites *tx without freeing anything, so a record in use must go through rules_tx_release
// first. On failure whatever was allocated is released again and the record is left zeroed.
int rules_tx_init(rules_tx* tx, const rules_program* p, int64_t arena_bytes)
{
    *tx = rules_tx{};
    tx->program = p;
    tx->arena = static_cast<char*>(std::malloc(static_cast<size_t>(arena_bytes)));
    tx->arena_capacity = arena_bytes;
    tx->cache_size = 4096;
    tx->cache = static_cast<rules_cache_entry*>(
        std::calloc(static_cast<size_t>(tx->cache_size), sizeof(rules_cache_entry)));
    tx->tx_slot_count = 2048;
    tx->tx_generation = 1; // the zeroed slots are stale
    // One element more than needed: calloc of zero elements may return nullptr, which the check
    // below would take for a lack of memory.
    tx->tx_name_items = static_cast<int32_t*>(
        std::calloc(static_cast<size_t>(p->tx_name_count) + 1, sizeof(int32_t)));
    tx->tx_slots = static_cast<rules_tx_slot*>(
        std::calloc(static_cast<size_t>(tx->tx_slot_count), sizeof(rules_tx_slot)));
    tx->match_data = pcre2_match_data_create(32, nullptr);
    tx->match_context = pcre2_match_context_create(nullptr);
    tx->budget = new (std::nothrow) rulematch_budget{};
    // The contexts keep the address of tx for their allocations, so the record must stay where it
    // is from here until its release.
    tx->arena_gcontext = pcre2_general_context_create(arena_malloc, arena_free, tx);
    if (tx->arena_gcontext != nullptr)
        tx->arena_ccontext =
            pcre2_compile_context_create(static_cast<pcre2_general_context*>(tx->arena_gcontext));
    // The allocations are checked together, so one exit handles every combination of failures.
    if (tx->arena == nullptr || tx->cache == nullptr || tx->tx_slots == nullptr ||
        tx->tx_name_items == nullptr || tx->match_data == nullptr || tx->match_context == nullptr ||
        tx->arena_ccontext == nullptr || tx->budget == nullptr) {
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
    // A program without groups gets no scan tables; scratch, scanned, scans and pairs then stay
    // null.
    if (p->group_count > 0 && rules_tx_fit_groups(tx) == -1) {
        rules_tx_release(tx);
        return -1;
    }
    // Set last, so that the contexts above live on the heap and survive the arena's resets.
    tx->arena_ready = 1;
    return 0;
}

// Leaves what it has allocated in tx when it fails; rules_tx_init then releases the whole record.
int rules_tx_fit_groups(rules_tx* tx)
{
    const rules_program* p = tx->program;
    tx->scratch = rulematch_scratch_create(p->scan_max);
    tx->scanned = new (std::nothrow) rulematch_result{};
    tx->scan_size = 4096;
    tx->scans = static_cast<rules_scan_entry*>(
        std::calloc(static_cast<size_t>(tx->scan_size), sizeof(rules_scan_entry)));
    tx->pair_size = 4096;
    tx->pairs = static_cast<rules_pair_entry*>(
        std::calloc(static_cast<size_t>(tx->pair_size), sizeof(rules_pair_entry)));
    if (tx->scratch == nullptr || tx->scanned == nullptr || tx->scans == nullptr ||
        tx->pairs == nullptr)
        return -1;
    rulematch_scratch_limits(tx->scratch, p->match_limit, p->depth_limit);
    // The scratch borrows the transaction's budget, so group scans are charged to the same budget
    // record. The release frees the scratch before the budget for this reason.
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
    std::free(tx->pairs);
    pcre2_jit_stack_free(tx->jit_stack);
    pcre2_match_data_free(tx->match_data);
    pcre2_match_context_free(tx->match_context);
    delete tx->budget;
    // These end in arena_free, which reads the arena's bounds from tx, so they must run before the
    // record is zeroed.
    pcre2_compile_context_free(static_cast<pcre2_compile_context*>(tx->arena_ccontext));
    pcre2_general_context_free(static_cast<pcre2_general_context*>(tx->arena_gcontext));
    std::free(tx->arena);
    std::free(tx->cache);
    std::free(tx->tx_slots);
    std::free(tx->tx_name_items);
    *tx = rules_tx{};
}

// Rounds the start up to a multiple of 16 and moves the mark past the block. With 20 bytes used, a
// request for 10 starts at 32 and leaves 42 used. A refused request does not move the mark, so a
// smaller one may still fit later.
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

// Reserves one byte more for the closing NUL. For n = 0 the result is an empty string and s is not
// read.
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

// A negative length equals nothing, not even another negative length; the test also keeps it from
// turning into a huge size_t.
bool rules_iequal(const char* a, int32_t an, const char* b, int32_t bn)
{
    return an >= 0 && bn >= 0 &&
           ascii_iequal(std::string_view(a, static_cast<size_t>(an)),
                        std::string_view(b, static_cast<size_t>(bn)));
}

// Here capacity means free places wanted beyond count, not a total. A full collection of 8 asked
// for 8 more moves to a block of 16. Item pointers taken before a move still read the old copy,
// and writes through them are lost.
int rules_coll_reserve(rules_tx* tx, int variable, int32_t capacity)
{
    rules_coll* c = &tx->vars[variable];
    if (c->capacity - c->count >= capacity)
        return 0;
    // Grows inside the arena: the old items stay where they were, as garbage until the reset.
    int32_t want = c->count + (capacity > 8 ? capacity : 8);
    // Multiplied in 64 bits, since the byte size can pass the int32_t range long before the item
    // count does.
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

// Keeps the pointers, not the bytes, so key and value must outlive the collection's use. Growth
// doubles: 8, 16, 32 items. Adding to TX this way bypasses its index, so the caller must update it
// or call rules_tx_reindex.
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

// Replaces whatever the collection held with one item under an empty key. If no room can be had,
// the collection stays as it was.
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
    // Empty keys are kept out of the index, and an overflowed index is incomplete, so both cases
    // compare item by item.
    if (n <= 0 || tx->tx_unindexed != 0)
        return walk_tx(c, key, n);
    uint32_t h = name_hash(key, n);
    uint32_t mask = static_cast<uint32_t>(tx->tx_slot_count - 1);
    for (uint32_t k = 0; k < slot_probes; k++) {
        const rules_tx_slot& s = tx->tx_slots[(h + k) & mask];
        // Inserts fill the first stale slot on this same path and entries are not removed one by
        // one, so a stale slot proves the name is absent.
        if (s.generation != tx->tx_generation)
            return nullptr;
        const rules_kv& kv = c.items[s.item];
        if (s.hash == h && kv.key_length == n && rules_iequal(kv.key, n, key, n))
            return &kv;
    }
    return nullptr; // every variable found a slot within the probes, so this one is not there
}

// Moving the generation on makes every slot stale at once, without clearing the table; the
// collection is then indexed again from its first item.
void rules_tx_reindex(rules_tx* tx)
{
    tx->tx_generation++;
    if (tx->tx_generation == 0) { // a wrapped counter would revive stale slots
        std::memset(tx->tx_slots, 0,
                    sizeof(rules_tx_slot) * static_cast<size_t>(tx->tx_slot_count));
        tx->tx_generation = 1;
    }
    tx->tx_unindexed = 0;
    const rules_program* p = tx->program;
    std::memset(tx->tx_name_items, 0, sizeof(int32_t) * static_cast<size_t>(p->tx_name_count));
    const rules_coll& c = tx->vars[SECLANG_VAR_TX];
    for (int32_t i = 0; i < c.count; i++) {
        const rules_kv& kv = c.items[i];
        if (kv.key_length <= 0)
            continue;
        uint32_t h = name_hash(kv.key, kv.key_length);
        index_item(tx, h, i);
        int32_t name = program_name(p, h, kv.key, kv.key_length);
        // Positions are stored plus one, so that 0 can mean unset. If a name occurs twice, the
        // later item is recorded.
        if (name > 0)
            tx->tx_name_items[name - 1] = i + 1;
    }
}

uint32_t rules_name_hash(const char* key, int32_t n)
{
    uint32_t h = 2166136261u;
    for (int32_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(key[i]);
        // Folding the case keeps the hash in step with rules_iequal: "Ab" and "aB" must start at
        // the same slot to be found as one name.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c + 32);
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// With a name index this is one array read, without hashing. It relies on rules_tx_store,
// rules_tx_set and rules_tx_reindex keeping tx_name_items current.
const rules_kv* rules_tx_find(rules_tx* tx, int32_t name, const char* key, int32_t n)
{
    if (name <= 0)
        return rules_tx_lookup(tx, key, n);
    int32_t item = tx->tx_name_items[name - 1];
    return item > 0 ? &tx->vars[SECLANG_VAR_TX].items[item - 1] : nullptr;
}

void rules_tx_store(rules_tx* tx, int32_t name, const char* key, int32_t kn, const char* value,
                    int32_t vn)
{
    if (name <= 0)
        return rules_tx_set(tx, key, kn, value, vn);
    rules_coll& c = tx->vars[SECLANG_VAR_TX];
    int32_t item = tx->tx_name_items[name - 1];
    if (item > 0) {
        // Overwriting in place keeps the item's position and its first spelling of the key, so the
        // index needs no change.
        c.items[item - 1].value = value;
        c.items[item - 1].value_length = vn;
        return;
    }
    if (rules_coll_add(tx, SECLANG_VAR_TX, key, kn, value, vn) == -1)
        return;
    // Indexed by hash as well, so that a look-up by key finds a variable stored by its name index.
    // count has already grown: the item is count - 1, and count itself is the plus-one form.
    index_item(tx, tx->program->tx_name_hashes[name - 1], c.count - 1);
    tx->tx_name_items[name - 1] = c.count;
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
    // A variable without a name is stored but not indexed; rules_tx_lookup walks the collection
    // for it.
    if (rules_coll_add(tx, SECLANG_VAR_TX, key, kn, value, vn) == -1 || kn <= 0)
        return;
    int32_t item = tx->vars[SECLANG_VAR_TX].count;
    uint32_t h = name_hash(key, kn);
    index_item(tx, h, item - 1);
    // A name known at run time may also be one the program writes out. Recording it here lets
    // rules_tx_find see the value.
    int32_t name = program_name(tx->program, h, key, kn);
    if (name > 0)
        tx->tx_name_items[name - 1] = item;
}

namespace
{

// None of these bytes has a special meaning in a pattern outside brackets, so a run of them
// matches itself.
bool word_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

} // namespace

// Splits the pattern into an optional '^', a run of word bytes and a rest that must add no
// condition. "^ab_c" gives PREFIX with "ab_c", "abc.*" gives CONTAINS with "abc", and "ab.c" gives
// NONE with the word cleared.
int rules_regex_literal(std::string_view pattern, std::string* word)
{
    word->clear();
    int mode = RULES_LITERAL_CONTAINS;
    if (!pattern.empty() && pattern[0] == '^') {
        mode = RULES_LITERAL_PREFIX;
        pattern.remove_prefix(1);
    }
    size_t i = 0;
    while (i < pattern.size() && word_byte(pattern[i]))
        i++;
    word->assign(pattern.substr(0, i));
    std::string_view rest = pattern.substr(i);
    // a last letter with '*' may be absent, so the word ends before it
    if (!rest.empty() && rest[0] == '*' && !word->empty()) {
        // "abc*" matches wherever "ab" does, so "ab" remains. "c*" leaves an empty word, which
        // rules_literal_selects finds in every key.
        word->pop_back();
        rest.remove_prefix(1);
    }
    // ".*" takes whatever follows, the empty rest included
    if (rest.empty() || rest == ".*")
        return mode;
    word->clear();
    return RULES_LITERAL_NONE;
}

bool rules_literal_selects(int mode, const char* word, int32_t wn, const char* key, int32_t kn)
{
    if (wn > kn)
        return false;
    // The last start at which the word still fits: a 4-byte word in a 6-byte key is tried at 0, 1
    // and 2, a prefix at 0 alone.
    int32_t last = mode == RULES_LITERAL_PREFIX ? 0 : kn - wn;
    for (int32_t at = 0; at <= last; at++)
        if (rules_iequal(key + at, wn, word, wn))
            return true;
    return false;
}

// Runs both phases back to back, so the body must already be in r. A disruption in phase 1 ends
// the evaluation before phase 2.
int rules_evaluate(rules_tx* tx, const rules_request* r)
{
    rules_tx_begin(tx, r);
    if (rules_tx_phase(tx, 1) == RULES_DISRUPTED)
        return RULES_DISRUPTED;
    return rules_tx_phase(tx, 2);
}
