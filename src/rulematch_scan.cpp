// rulematch_scan.cpp: the per-value scan and the full match of one pattern. Nothing here
// allocates: the scratch and the result were sized at start-up for every group they serve.
//
// The value is handed to Vectorscan as a vector of pieces shorter than 64 bytes: Vectorscan
// 5.4.9 on AVX-512 machines misses a byte searched for 64 or more bytes after the place where
// the search starts (xy.*z under dot-all, or xy[^z]*z, on "xy", 64 bytes, "z"), in block,
// stream and vectored mode alike, but not across the pieces of a vector. A value shorter than
// 64 bytes cannot meet that, and goes whole to the group's block-mode database, which costs
// a third to a half of the vectored scan's instructions (its stream state is set up per call).
//
// PCRE2 runs with a match limit and a depth limit (the JIT, which ignores the depth limit, with
// a bounded stack of its own), and a match that ends in any error counts as a match, so that
// an attacker cannot buy a pass by making the engine give up.
#include <time.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rulematch.hpp"

namespace
{
constexpr uint32_t match_limit = 1000000;
constexpr uint32_t depth_limit = 10000;
constexpr size_t jit_stack_min = 32 * 1024;
constexpr size_t jit_stack_max = 1024 * 1024;
constexpr int piece_size = 48;
// Start positions per slice of a budgeted match: the most a spent budget is overrun by is one
// slice, each position bounded by the match limit. A slice grows while slices stay cheap, as
// each call costs its start-up, but stays small enough that a value which turns hostile half
// way costs one slice at the hostile rate.
constexpr PCRE2_SIZE slice_positions = 64;
constexpr PCRE2_SIZE slice_max = 256;
constexpr int64_t slice_cheap_ns = 20000;

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The budget's clock. A vDSO read of CLOCK_MONOTONIC costs more than most matches of a small
// request (a tenth of a 100-byte GET's instructions went there, against 1 % in PCRE2), so where
// the time-stamp counter runs at a constant rate (the invariant-TSC bit) it is read instead,
// and its ticks turn into nanoseconds by a rate measured once against CLOCK_MONOTONIC.
struct budget_clock {
    int tsc;       // 1: ticks are the time-stamp counter's, else nanoseconds
    uint64_t mult; // ns = ticks * mult >> 32
};

#if defined(__x86_64__)
// A reading of both clocks at one moment: the counter on either side of the clock's read, the
// tightest of a few tries, so that a preemption in between spoils no reading.
struct clock_pair {
    uint64_t ticks;
    int64_t ns;
};

clock_pair read_pair()
{
    clock_pair best{0, 0};
    uint64_t width = UINT64_MAX;
    for (int k = 0; k < 8; k++) {
        uint64_t a = __rdtsc();
        int64_t t = now_ns();
        uint64_t b = __rdtsc();
        if (b >= a && b - a < width) {
            width = b - a;
            best = clock_pair{a + (b - a) / 2, t};
        }
    }
    return best;
}
#endif

budget_clock calibrate()
{
    budget_clock c{0, uint64_t{1} << 32};
#if defined(__x86_64__)
    unsigned a = 0, b = 0, cx = 0, d = 0;
    if (__get_cpuid(0x80000007, &a, &b, &cx, &d) == 0 || (d & (1u << 8)) == 0)
        return c;
    clock_pair p0 = read_pair();
    while (now_ns() - p0.ns < 2000000) // 2 ms, once per process
        ;
    clock_pair p1 = read_pair();
    if (p1.ticks <= p0.ticks || p1.ns <= p0.ns)
        return c;
    uint64_t mult = static_cast<uint64_t>((static_cast<unsigned __int128>(p1.ns - p0.ns) << 32) /
                                          (p1.ticks - p0.ticks));
    if (mult > 0)
        c = budget_clock{1, mult};
#endif
    return c;
}

const budget_clock& clock_of()
{
    static const budget_clock c = calibrate();
    return c;
}

uint64_t ticks(const budget_clock& c)
{
#if defined(__x86_64__)
    if (c.tsc != 0)
        return __rdtsc();
#endif
    return static_cast<uint64_t>(now_ns());
}

int64_t ticks_ns(const budget_clock& c, uint64_t from, uint64_t to)
{
    if (to <= from)
        return 0;
    return static_cast<int64_t>((static_cast<unsigned __int128>(to - from) * c.mult) >> 32);
}

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int,
             void* arg) noexcept
{
    auto* s = static_cast<rulematch_scratch*>(arg);
    // Phrases of one list share an id, and each may report once.
    if (id < static_cast<unsigned>(s->capacity) && s->seen[id] == 0) {
        s->seen[id] = 1;
        s->candidates[s->candidate_count++] = static_cast<int32_t>(id);
    }
    return 0;
}

// 1 when PCRE2 matches or gives up, 0 when it finds no match.
int confirm(const rulematch_compiled& e, rulematch_scratch* s, const char* data, int n)
{
    int rc = rulematch_match(s->budget, e.code, data, n, s->match_data, s->context);
    return rc == PCRE2_ERROR_NOMATCH ? 0 : 1;
}

int find_entry(const rulematch_group* g, int32_t id)
{
    const int32_t* begin = g->by_id;
    const int32_t* end = begin + g->entry_count;
    const int32_t* at = std::lower_bound(
        begin, end, id, [g](int32_t index, int32_t v) { return g->entries[index].id < v; });
    return at != end && g->entries[*at].id == id ? *at : -1;
}
} // namespace

rulematch_scratch* rulematch_scratch_create(int max_value)
{
    auto* s = new (std::nothrow) rulematch_scratch{};
    if (s == nullptr)
        return nullptr;
    s->max_value = max_value < 0 ? 0 : max_value;
    clock_of(); // the budget clock's rate is measured here, at start-up, not in a request
    s->piece_capacity = s->max_value / piece_size + 1;
    s->pieces = new (std::nothrow) const char*[static_cast<size_t>(s->piece_capacity)];
    s->piece_lengths = new (std::nothrow) unsigned[static_cast<size_t>(s->piece_capacity)];
    if (s->pieces == nullptr || s->piece_lengths == nullptr) {
        rulematch_scratch_release(s);
        return nullptr;
    }
    s->context = pcre2_match_context_create(nullptr);
    s->jit_stack = pcre2_jit_stack_create(jit_stack_min, jit_stack_max, nullptr);
    s->match_data = pcre2_match_data_create(10, nullptr);
    if (s->context == nullptr || s->match_data == nullptr) {
        rulematch_scratch_release(s);
        return nullptr;
    }
    pcre2_set_match_limit(s->context, match_limit);
    pcre2_set_depth_limit(s->context, depth_limit);
    if (s->jit_stack != nullptr) // without one the JIT uses 32 KiB of the thread's stack
        pcre2_jit_stack_assign(s->context, nullptr, s->jit_stack);
    return s;
}

int rulematch_scratch_fit(rulematch_scratch* s, const rulematch_group* g)
{
    if (g->database != nullptr && hs_alloc_scratch(g->database, &s->hs) != HS_SUCCESS)
        return -1;
    if (g->block != nullptr && hs_alloc_scratch(g->block, &s->hs) != HS_SUCCESS)
        return -1;
    uint32_t pairs = pcre2_get_ovector_count(s->match_data);
    if (static_cast<uint32_t>(g->capture_count) + 1 > pairs) {
        pcre2_match_data* md =
            pcre2_match_data_create(static_cast<uint32_t>(g->capture_count) + 1, nullptr);
        if (md == nullptr)
            return -1;
        pcre2_match_data_free(s->match_data);
        s->match_data = md;
    }
    if (g->entry_count <= s->capacity)
        return 0;
    auto* candidates = new (std::nothrow) int32_t[static_cast<size_t>(g->entry_count)];
    auto* seen = new (std::nothrow) uint8_t[static_cast<size_t>(g->entry_count)]{};
    if (candidates == nullptr || seen == nullptr) {
        delete[] candidates;
        delete[] seen;
        return -1;
    }
    delete[] s->candidates;
    delete[] s->seen;
    s->candidates = candidates;
    s->seen = seen;
    s->capacity = g->entry_count;
    return 0;
}

void rulematch_scratch_limits(rulematch_scratch* s, uint32_t match, uint32_t depth)
{
    pcre2_set_match_limit(s->context, match);
    pcre2_set_depth_limit(s->context, depth);
}

void rulematch_scratch_release(rulematch_scratch* s)
{
    if (s == nullptr)
        return;
    hs_free_scratch(s->hs);
    pcre2_match_data_free(s->match_data);
    pcre2_match_context_free(s->context);
    pcre2_jit_stack_free(s->jit_stack);
    delete[] s->candidates;
    delete[] s->seen;
    delete[] s->pieces;
    delete[] s->piece_lengths;
    delete s;
}

int rulematch_result_fit(rulematch_result* r, const rulematch_group* g)
{
    if (g->entry_count <= r->capacity)
        return 0;
    auto* ids = new (std::nothrow) int32_t[static_cast<size_t>(g->entry_count)];
    if (ids == nullptr)
        return -1;
    delete[] r->ids;
    r->ids = ids;
    r->capacity = g->entry_count;
    r->count = 0;
    return 0;
}

void rulematch_result_release(rulematch_result* r)
{
    delete[] r->ids;
    *r = rulematch_result{};
}

int rulematch_scan(const rulematch_group* g, rulematch_scratch* s, const char* data, int n,
                   rulematch_result* r)
{
    if (data == nullptr || n < 0) {
        data = "";
        n = 0;
    }
    r->count = 0;
    s->candidate_count = 0;
    bool fitted = s->capacity >= g->entry_count && (g->database == nullptr || s->hs != nullptr);
    int piece_count = (n + piece_size - 1) / piece_size;
    if (!fitted || r->capacity < g->entry_count || n > s->max_value) {
        for (int i = 0; i < g->entry_count && i < r->capacity; i++)
            if (g->entries[i].mode != RULEMATCH_REFUSED)
                r->ids[r->count++] = g->entries[i].id;
        return -1;
    }
    hs_error_t rc = HS_SUCCESS;
    if (g->block != nullptr && n < rulematch_short_value) {
        rc = hs_scan(g->block, data, static_cast<unsigned>(n), 0, s->hs, on_match, s);
    } else if (g->database != nullptr) {
        for (int i = 0; i < piece_count; i++) {
            s->pieces[i] = data + i * piece_size;
            s->piece_lengths[i] = static_cast<unsigned>(std::min(piece_size, n - i * piece_size));
        }
        rc = hs_scan_vector(g->database, s->pieces, s->piece_lengths,
                            static_cast<unsigned>(piece_count), 0, s->hs, on_match, s);
    }
    if (rc != HS_SUCCESS) {
        for (int i = 0; i < s->candidate_count; i++)
            s->seen[s->candidates[i]] = 0;
        for (int i = 0; i < g->entry_count; i++)
            if (g->entries[i].mode != RULEMATCH_REFUSED)
                r->ids[r->count++] = g->entries[i].id;
        return -1;
    }
    for (int i = 0; i < s->candidate_count; i++) {
        int32_t index = s->candidates[i];
        s->seen[index] = 0;
        const rulematch_compiled& e = g->entries[index];
        if (e.mode == RULEMATCH_PREFILTER && confirm(e, s, data, n) == 0)
            continue;
        r->ids[r->count++] = e.id;
    }
    for (int i = 0; i < g->always_count; i++) {
        const rulematch_compiled& e = g->entries[g->always[i]];
        if (confirm(e, s, data, n) == 1)
            r->ids[r->count++] = e.id;
    }
    return r->count;
}

int rulematch_capture(const rulematch_group* g, rulematch_scratch* s, int32_t id, const char* data,
                      int n, rulematch_captures* out)
{
    *out = rulematch_captures{};
    int index = find_entry(g, id);
    if (index == -1 || g->entries[index].code == nullptr)
        return -2;
    if (data == nullptr || n < 0) {
        data = "";
        n = 0;
    }
    int rc = rulematch_match(s->budget, g->entries[index].code, data, n, s->match_data, s->context);
    if (rc == PCRE2_ERROR_NOMATCH)
        return 0;
    if (rc < 0)
        return -1;
    uint32_t pairs = pcre2_get_ovector_count(s->match_data);
    uint32_t captures = 0;
    pcre2_pattern_info(g->entries[index].code, PCRE2_INFO_CAPTURECOUNT, &captures);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s->match_data);
    uint32_t slots = std::min<uint32_t>(std::min(captures + 1, pairs), 10);
    for (uint32_t k = 0; k < slots; k++) {
        bool set = ov[2 * k] != PCRE2_UNSET;
        out->start[k] = set ? static_cast<int32_t>(ov[2 * k]) : -1;
        out->length[k] = set ? static_cast<int32_t>(ov[2 * k + 1] - ov[2 * k]) : 0;
    }
    out->count = static_cast<int32_t>(slots);
    return 1;
}

int rulematch_mode_of(const rulematch_group* g, int32_t id)
{
    int index = find_entry(g, id);
    return index == -1 ? -1 : g->entries[index].mode;
}

int rulematch_match(rulematch_budget* b, const pcre2_code* code, const char* data, int n,
                    pcre2_match_data* md, pcre2_match_context* mc)
{
    auto subject = reinterpret_cast<PCRE2_SPTR>(data);
    auto length = static_cast<PCRE2_SIZE>(n);
    if (b == nullptr || b->limit_ns <= 0)
        return pcre2_match(code, subject, length, 0, 0, md, mc);
    if (b->spent != 0) {
        b->hits++;
        return RULEMATCH_BUDGET_SPENT;
    }
    uint32_t options = 0;
    if (length > slice_positions && mc != nullptr)
        pcre2_pattern_info(code, PCRE2_INFO_ARGOPTIONS, &options);
    const budget_clock& clock = clock_of();
    uint64_t start = ticks(clock);
    int rc = PCRE2_ERROR_NOMATCH;
    if ((options & PCRE2_USE_OFFSET_LIMIT) == 0) {
        // A short value, or a pattern that must not be cut (it has \G or a verb that ends the
        // search): one call, charged after it.
        rc = pcre2_match(code, subject, length, 0, 0, md, mc);
        b->spent_ns += ticks_ns(clock, start, ticks(clock));
    } else {
        PCRE2_SIZE slice = slice_positions;
        for (PCRE2_SIZE from = 0, last = 0;; from = last + 1) {
            last = from + slice - 1;
            pcre2_set_offset_limit(mc, last >= length ? PCRE2_UNSET : last);
            rc = pcre2_match(code, subject, length, from, 0, md, mc);
            uint64_t t = ticks(clock);
            int64_t took = ticks_ns(clock, start, t);
            b->spent_ns += took;
            if (rc != PCRE2_ERROR_NOMATCH || last >= length)
                break;
            if (took < slice_cheap_ns && slice < slice_max)
                slice *= 2;
            else if (took >= slice_cheap_ns && slice > slice_positions)
                slice /= 2;
            start = t;
            if (b->spent_ns >= b->limit_ns) {
                rc = RULEMATCH_BUDGET_SPENT;
                break;
            }
        }
        pcre2_set_offset_limit(mc, PCRE2_UNSET);
    }
    if (b->spent_ns >= b->limit_ns) {
        b->spent = 1;
        if (rc == RULEMATCH_BUDGET_SPENT)
            b->hits++;
    }
    return rc;
}
