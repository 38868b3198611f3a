// conf_pattern.cpp: compiling and matching the attack patterns. Every match runs with a match
// limit and a depth limit, and a match that ends in an error counts as a match, so that an
// attacker cannot buy a pass by making the engine give up.
//
// PCRE2's limits apply per start position, so they do not bound the total time of a subject.
// Three branch shapes of the built-in texts, a word, a bounded gap, a word, a bounded gap, a
// word, cost a window scan inside a window scan at every start position: "or select "
// repeated over 4095 bytes took 14 ms. Those branches are matched here by hand in one pass;
// the other branches of the same text stay with PCRE2, which runs them in linear time. The
// pattern text that operators see and may copy into a filter line is unchanged; a text that
// is identical to a built-in one gets the same treatment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "conf.hpp"

// One word (or literal) of a chain: alternatives in lower case; whole means the word stands
// between \b assertions. Every word of a whole set consists of word characters.
struct chain_words {
    const char* alternative[3];
    int whole;
};

// The branch X.{gap1_min,gap1_max}?Y.{gap2_min,gap2_max}?Z under caseless and dot-all: it
// matches when X ends, Y starts after a gap in the first range, Y ends and Z starts after a gap
// in the second range. Only the existence of such a triple matters.
struct pattern_chain {
    chain_words x, y, z;
    int gap1_min, gap1_max, gap2_min, gap2_max;
    bool first[256]; // the bytes any word can start with, in both cases: the rest is skipped
};

namespace
{
constexpr uint32_t match_limit = 1000000;
constexpr uint32_t depth_limit = 10000;

// PCRE2's built-in character tables: \w is ASCII letters, digits and '_'; caseless folds
// ASCII letters only.
bool is_word(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

constexpr pattern_chain make_chain(chain_words x, chain_words y, chain_words z, int gap1_min,
                                   int gap1_max, int gap2_min, int gap2_max)
{
    pattern_chain c{x, y, z, gap1_min, gap1_max, gap2_min, gap2_max, {}};
    for (const chain_words* w : {&x, &y, &z})
        for (const char* a : w->alternative)
            if (a != nullptr) {
                auto b = static_cast<unsigned char>(a[0]);
                c.first[b] = true;
                if (b >= 'a' && b <= 'z')
                    c.first[b - ('a' - 'A')] = true;
            }
    return c;
}

// Length of the alternative of w that occurs at s[p], or 0.
size_t words_at(const chain_words& w, const unsigned char* s, size_t n, size_t p)
{
    if (w.whole && p > 0 && is_word(s[p - 1]))
        return 0;
    for (const char* a : w.alternative) {
        if (a == nullptr)
            break;
        if (fold(s[p]) != static_cast<unsigned char>(a[0]))
            continue;
        size_t len = std::strlen(a);
        if (len > n - p)
            continue;
        size_t i = 1;
        while (i < len && fold(s[p + i]) == static_cast<unsigned char>(a[i]))
            i++;
        if (i < len)
            continue;
        if (w.whole && p + len < n && is_word(s[p + len]))
            continue;
        return len; // the alternatives of each set never match at the same place
    }
    return 0;
}

// Whether at() holds at a place of the block that starts at p whose bit is set in mask.
template <typename At> bool any_marked(unsigned mask, size_t p, At& at)
{
    for (; mask != 0; mask &= mask - 1)
        if (at(p + static_cast<size_t>(__builtin_ctz(mask))))
            return true;
    return false;
}

// Whether at() holds at some place whose first two bytes (one for a one-byte text), with
// bit 0x20 set, equal those of text. Sixteen places are tested at a time; setting the bit
// folds ASCII letters to lower case and maps any byte that folds to one of the text's bytes
// onto the same value, so no place where at() could hold is skipped.
template <typename At> bool places_where(const char* text, const unsigned char* s, size_t n, At at)
{
    const auto c0 = static_cast<unsigned char>(text[0] | 0x20);
    const auto c1 = static_cast<unsigned char>(text[1] != 0 ? text[1] | 0x20 : 0);
    size_t p = 0;
#if defined(__SSE2__)
    const __m128i bit = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(static_cast<char>(c0));
    auto folded = [&](size_t at_p) {
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at_p)), bit);
    };
    if (text[1] != 0) {
        const __m128i second = _mm_set1_epi8(static_cast<char>(c1));
        auto pairs = [&](size_t at_p) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
                _mm_cmpeq_epi8(folded(at_p), first), _mm_cmpeq_epi8(folded(at_p + 1), second))));
        };
        for (; p + 17 <= n; p += 16)
            if (any_marked(pairs(p), p, at))
                return true;
        // The places left but the last, where a two-byte text cannot start, as one more
        // block that overlaps the one before it: at() holds or not wherever it is asked.
        if (n >= 17 && p + 1 < n)
            return any_marked(pairs(n - 17), n - 17, at);
    } else {
        auto singles = [&](size_t at_p) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded(at_p), first)));
        };
        for (; p + 16 <= n; p += 16)
            if (any_marked(singles(p), p, at))
                return true;
        if (n >= 16 && p < n) // the places left, as one block that overlaps the one before
            return any_marked(singles(n - 16), n - 16, at);
    }
#endif
    for (; p < n; p++)
        if ((s[p] | 0x20) == c0 && (text[1] == 0 || (p + 1 < n && (s[p + 1] | 0x20) == c1)) &&
            at(p))
            return true;
    return false;
}

// Whether an alternative of w occurs anywhere (words_at > 0 at some place).
bool words_occur(const chain_words& w, const unsigned char* s, size_t n)
{
    for (const char* a : w.alternative) {
        if (a == nullptr)
            break;
        if (places_where(a, s, n, [&](size_t p) { return words_at(w, s, n, p) > 0; }))
            return true;
    }
    return false;
}

// Whether one of the texts (lower case, null-terminated list) occurs, ignoring ASCII case.
// A subject shorter than a block is scanned as a zero-padded copy of one block's length, so
// that each text takes one block test rather than a loop over its places; a place past the
// subject's end is never a match.
bool any_literal_occurs(const char* const* texts, const unsigned char* s, size_t n)
{
    constexpr size_t block = 17; // sixteen places and the byte after them
    unsigned char padded[block] = {};
    const unsigned char* scan = s;
    size_t scan_n = n;
    if (n > 0 && n < block) {
        std::memcpy(padded, s, n);
        scan = padded;
        scan_n = block;
    }
    for (const char* const* t = texts; *t != nullptr; t++) {
        const char* text = *t;
        size_t len = std::strlen(text);
        auto at = [&](size_t p) {
            if (p >= n || len > n - p)
                return false;
            for (size_t i = 0; i < len; i++)
                if (fold(s[p + i]) != static_cast<unsigned char>(text[i]))
                    return false;
            return true;
        };
        if (places_where(text, scan, scan_n, at))
            return true;
    }
    return false;
}

// Ends of occurrences that wait until the scan reaches end + minimum gap. Occurrences of one
// set start in order and cannot contain one another, so their ends come in order too and a
// few places are enough: with a minimum gap of at most 1 no more than two wait at once.
struct pending_ends {
    size_t end[8];
    int head, count;
};

bool pending_push(pending_ends* q, size_t end)
{
    if (q->count == 8)
        return false;
    q->end[(q->head + q->count) % 8] = end;
    q->count++;
    return true;
}

// Moves every end whose wait is over into *latest (the greatest usable end so far).
void pending_release(pending_ends* q, size_t p, size_t gap_min, size_t* latest, bool* have)
{
    while (q->count > 0 && q->end[q->head] + gap_min <= p) {
        *latest = q->end[q->head];
        *have = true;
        q->head = (q->head + 1) % 8;
        q->count--;
    }
}

// One pass over the subject. For a Y starting at p only the greatest X end with a gap of at
// least gap1_min can matter (any other X leaves a longer gap), and likewise for a Z only the
// greatest end of a Y that has its X. So the answer is the same as that of the regex, and the
// time is linear in the length whatever the subject holds.
int chain_match(const pattern_chain& c, const unsigned char* s, size_t n)
{
    // Most subjects lack one of the three words altogether; each is looked for in a quick
    // pass first, the middle one, as a rule the rarest, before the others.
    if (!words_occur(c.y, s, n) || !words_occur(c.z, s, n) || !words_occur(c.x, s, n))
        return 0;
    pending_ends xs{}, ys{};
    size_t x_end = 0, y_end = 0;
    bool have_x = false, have_y = false;
    const auto g1min = static_cast<size_t>(c.gap1_min), g1max = static_cast<size_t>(c.gap1_max);
    const auto g2min = static_cast<size_t>(c.gap2_min), g2max = static_cast<size_t>(c.gap2_max);
    for (size_t p = 0; p < n; p++) {
        if (!c.first[s[p]])
            continue; // the waiting ends are released at the next place that needs them
        pending_release(&xs, p, g1min, &x_end, &have_x);
        pending_release(&ys, p, g2min, &y_end, &have_y);
        if (have_y && p - y_end <= g2max && words_at(c.z, s, n, p) > 0)
            return 1;
        if (have_x && p - x_end <= g1max) {
            size_t len = words_at(c.y, s, n, p);
            if (len > 0 && !pending_push(&ys, p + len))
                return 1; // cannot happen with these word sets; fail closed all the same
        }
        size_t len = words_at(c.x, s, n, p);
        if (len > 0 && !pending_push(&xs, p + len))
            return 1;
    }
    return 0;
}

// Occurrences of one word set, oldest first. A ring holds those whose end is at most the
// largest gap (256) behind the scan and those not yet usable, which start at distinct places
// no further back: fewer than 512 at any time.
struct occurrence {
    size_t start, end;
    size_t origin; // for a Y: the start of the leftmost X it follows
};
struct occurrence_ring {
    occurrence item[512];
    int head, count;
};

bool ring_push(occurrence_ring* r, occurrence o)
{
    if (r->count == 512)
        return false;
    r->item[(r->head + r->count) % 512] = o;
    r->count++;
    return true;
}

// The oldest occurrence that can precede a word at p, dropping those that are out of reach
// for good; nullptr when none can (yet).
const occurrence* ring_front_in_reach(occurrence_ring* r, size_t p, size_t gap_min, size_t gap_max)
{
    while (r->count > 0 && r->item[r->head].end + gap_max < p) {
        r->head = (r->head + 1) % 512;
        r->count--;
    }
    if (r->count == 0 || r->item[r->head].end + gap_min > p)
        return nullptr; // later ones end later still
    return &r->item[r->head];
}

// The span the regex reports for a chain: its leftmost start, and from there the lazy gaps'
// choice, the first Y that has a Z in reach, then its first Z. One pass: a Y follows the
// oldest X in reach (any X that reaches a later Y reaches no earlier one), a Z the oldest Y in
// reach that has an X; the first Z so completed has the leftmost start of all, and the Y
// and the Z that the regex takes from that start are this very pair. 0 when nothing
// matches, as chain_match.
int chain_span(const pattern_chain& c, const unsigned char* s, size_t n, pattern_span* span)
{
    // Both rings on the event loop's stack, some 24 KiB: this runs only for a subject that
    // chain_match has found to match.
    occurrence_ring xs, ys;
    xs.head = xs.count = ys.head = ys.count = 0;
    const auto g1min = static_cast<size_t>(c.gap1_min), g1max = static_cast<size_t>(c.gap1_max);
    const auto g2min = static_cast<size_t>(c.gap2_min), g2max = static_cast<size_t>(c.gap2_max);
    for (size_t p = 0; p < n; p++) {
        if (!c.first[s[p]])
            continue;
        // A word is looked for only where something in reach could precede it.
        if (const occurrence* y = ring_front_in_reach(&ys, p, g2min, g2max)) {
            if (size_t len = words_at(c.z, s, n, p); len > 0) {
                *span = {y->origin, p + len};
                return 1;
            }
        }
        if (const occurrence* x = ring_front_in_reach(&xs, p, g1min, g1max)) {
            if (size_t len = words_at(c.y, s, n, p);
                len > 0 && !ring_push(&ys, {p, p + len, x->start}))
                break; // cannot happen with these word sets
        }
        if (size_t len = words_at(c.x, s, n, p); len > 0 && !ring_push(&xs, {p, p + len, p}))
            break;
    }
    *span = {0, 0};
    return 0;
}

// The chains of the built-in SQL texts for bodies and cookies:
//   \b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b
//   \bupdate\b.{1,128}?\bset\b.{1,128}?=
//   \binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b
constexpr chain_words sql_open = {
    {"and", "or", "union"},
    1
};
constexpr chain_words sql_select_word = {{"select"}, 1};
constexpr chain_words sql_source = {
    {"from", "load_file"},
    1
};
constexpr chain_words sql_update_word = {{"update"}, 1};
constexpr chain_words sql_set_word = {{"set"}, 1};
constexpr chain_words equals_sign = {{"="}, 0};
constexpr chain_words sql_insert_word = {{"insert"}, 1};
constexpr chain_words sql_into_word = {{"into"}, 1};
constexpr chain_words sql_values_word = {{"values"}, 1};
constexpr pattern_chain sql_chains[] = {
    make_chain(sql_open, sql_select_word, sql_source, 1, 256, 1, 128),
    make_chain(sql_update_word, sql_set_word, equals_sign, 1, 128, 1, 128),
    make_chain(sql_insert_word, sql_into_word, sql_values_word, 1, 64, 1, 128),
};

//   <script.{1,128}?(runat|php).{0,128}?>
constexpr chain_words script_tag = {{"<script"}, 0};
constexpr chain_words server_side = {
    {"runat", "php"},
    0
};
constexpr chain_words tag_end = {{">"}, 0};
constexpr pattern_chain upload_chains[] = {
    make_chain(script_tag, server_side, tag_end, 1, 128, 0, 128),
};

// A known text, the branches PCRE2 keeps (the same alternation without the chains, which
// matches exactly when one of the kept branches does), the chains, and texts of which every
// match of the kept branches contains one: when none of them occurs, PCRE2 is not run. Most
// ordinary subjects hold none, and the scan for them costs a fraction of PCRE2's attempts at
// every place where a branch could start.
struct fast_form {
    const char* const* text;
    const char* rest;
    const pattern_chain* chains;
    int chain_count;
    const char* const* literals;
};

const char* const post_sql_rest =
    R"re('\W*?(--|#|or\b|/\*)|\bexec\b|\beval\b|/\*.*?\*/|\bdeclare\W+?@)re";
const char* const cookie_sql_rest = R"re(\bexec\b|\beval\b|/\*.*?\*/|\bdeclare\W+?@)re";
const char* const upload_rest =
    R"re(<%|<\?php|\beval\b|\$_(GET|POST|COOKIE|REQUEST|FILES|SERVER\b)|\$HTTP_|\bfile_put_contents\b|\bfwrite\b)re";

// One text per branch that every match of the branch contains, in branch order (select for
// the and/or/union chain, the first word for the others).
const char* const get_sql_literals[] = {"'",  "#",      "--",      "exec",   "eval",   "..",
                                        "/*", "select", "declare", "update", "insert", nullptr};
const char* const post_sql_literals[] = {"'", "exec", "eval", "/*", "declare", nullptr};
const char* const cookie_sql_literals[] = {"exec", "eval", "/*", "declare", nullptr};
const char* const upload_literals[] = {
    "<%", "<?", "eval", "$_", "$http_", "file_put_contents", "fwrite", nullptr};

// Every match of either branch holds a '<'.
const char* const xss_literals[] = {"<", nullptr};

const fast_form fast_forms[] = {
    {&conf_builtin_get_sql,    conf_builtin_get_sql, nullptr,       0, get_sql_literals   },
    {&conf_builtin_post_sql,   post_sql_rest,        sql_chains,    3, post_sql_literals  },
    {&conf_builtin_cookie_sql, cookie_sql_rest,      sql_chains,    3, cookie_sql_literals},
    {&conf_builtin_upload,     upload_rest,          upload_chains, 1, upload_literals    },
    {&conf_builtin_xss,        conf_builtin_xss,     nullptr,       0, xss_literals       },
};

pattern* compile(const char* text, int* error_offset, char* error_text, size_t error_size)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_DOTALL, &code, &offset, nullptr);
    if (re == nullptr) {
        if (error_offset != nullptr)
            *error_offset = static_cast<int>(offset);
        if (error_text != nullptr && error_size > 0)
            pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR*>(error_text), error_size);
        return nullptr;
    }
    auto* p = new pattern{};
    p->code = re;
    p->jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0 ? 1 : 0;
    p->match_data = pcre2_match_data_create(1, nullptr);
    p->context = pcre2_match_context_create(nullptr);
    if (p->context != nullptr) {
        pcre2_set_match_limit(p->context, match_limit);
        pcre2_set_depth_limit(p->context, depth_limit);
    }
    return p;
}

// The text the pattern stands for, kept beside it; without room for the copy there is no
// pattern, as when PCRE2 has no room.
pattern* with_text(pattern* p, const char* text)
{
    if (p == nullptr)
        return nullptr;
    p->text = strdup(text);
    if (p->text == nullptr) {
        pattern_free(p);
        return nullptr;
    }
    return p;
}
} // namespace

pattern* Getpcompile(const char* text, int* error_offset, char* error_text, size_t error_size)
{
    if (text == nullptr) // PCRE2 fills in its error for a null pattern
        return compile(text, error_offset, error_text, error_size);
    for (const fast_form& f : fast_forms) {
        if (std::strcmp(text, *f.text) != 0)
            continue;
        pattern* p = compile(f.rest, error_offset, error_text, error_size);
        if (p != nullptr) {
            p->chains = f.chains;
            p->chain_count = f.chain_count;
            p->literals = f.literals;
        }
        return with_text(p, text);
    }
    return with_text(compile(text, error_offset, error_text, error_size), text);
}

pattern* pattern_compile_plain(const char* text)
{
    if (text == nullptr)
        return nullptr;
    return with_text(compile(text, nullptr, nullptr, 0), text);
}

namespace
{
// The span of a match of the branches PCRE2 runs: -1 for none, 0 for an error such as a
// reached limit (span stays as it was), 1 for a match.
int rest_span(const pattern* p, const char* subject, size_t length, pattern_span* span)
{
    // Without any of these texts no branch left to PCRE2 can match, so it could neither find
    // an attack nor reach a limit over one.
    const auto* s = reinterpret_cast<const unsigned char*>(subject);
    if (p->literals != nullptr && !any_literal_occurs(p->literals, s, length))
        return -1;
    int rc = pcre2_match(p->code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0,
                         p->match_data, p->context);
    if (rc == PCRE2_ERROR_NOMATCH)
        return -1;
    if (rc < 0)
        return 0;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(p->match_data);
    size_t start = ovector[0] < length ? ovector[0] : length;
    size_t end = ovector[1] < length ? ovector[1] : length;
    *span = {start, end > start ? end : start}; // \K can report an end before the start
    return 1;
}

// The span of a match already found. No chain's first word can start where another
// branch's does (their first bytes differ, or, for those that share '<', their second), so
// at the leftmost start only one part of the text matches and the earliest start of the
// parts decides, as it does for the regex that tries every branch at each start in turn.
// Chain first is the first that matches: those before it do not, those after it may.
void match_span(const pattern* p, const char* subject, size_t length, int first, pattern_span* span)
{
    const auto* s = reinterpret_cast<const unsigned char*>(subject);
    bool found = false;
    for (int i = first; i < p->chain_count; i++) {
        pattern_span c{};
        if ((i == first || chain_match(p->chains[i], s, length)) &&
            chain_span(p->chains[i], s, length, &c) && (!found || c.start < span->start)) {
            *span = c;
            found = true;
        }
    }
    pattern_span r{};
    int rc = rest_span(p, subject, length, &r);
    if (rc == 1 && (!found || r.start < span->start))
        *span = r;
    else if (rc == 0 && !found)
        *span = {0, 0}; // the limits were reached: no place is known
}
} // namespace

int pattern_match(const pattern* p, const char* subject, size_t length, pattern_span* span)
{
    if (span != nullptr)
        *span = {0, 0};
    if (p == nullptr || p->code == nullptr)
        return 0;
    if (p->match_data == nullptr)
        return 1; // cannot run: fail closed
    const auto* s = reinterpret_cast<const unsigned char*>(subject);
    for (int i = 0; i < p->chain_count; i++) {
        if (chain_match(p->chains[i], s, length)) {
            if (span != nullptr)
                match_span(p, subject, length, i, span);
            return 1;
        }
    }
    pattern_span r{};
    if (rest_span(p, subject, length, &r) == -1)
        return 0;
    if (span != nullptr)
        *span = r;
    return 1; // a match, or an error such as a reached limit
}

void pattern_free(pattern* p)
{
    if (p == nullptr)
        return;
    pcre2_match_context_free(p->context);
    pcre2_match_data_free(p->match_data);
    pcre2_code_free(p->code);
    std::free(p->text);
    delete p;
}
