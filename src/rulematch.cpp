// rulematch.cpp: building a group at start-up, and its cache. Each pattern goes into the
// database as it is where Vectorscan takes it, which it does only with PCRE's meaning, else in
// prefilter mode with PCRE2 confirming, else it stays out and PCRE2 runs it on every value.
// Start-up code: the standard library is used freely here.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rulematch.hpp"

namespace
{
// The reference engine's options; it does not set PCRE2_UTF, so a byte is a character.
constexpr uint32_t pcre2_options = PCRE2_DOTALL | PCRE2_MULTILINE;
// The database's equivalents. A pattern that can match the empty string matches every value,
// as it does in PCRE2, so Vectorscan is told to allow it.
constexpr unsigned hs_rx_flags =
    HS_FLAG_DOTALL | HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
constexpr unsigned hs_pm_flags = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;

constexpr char cache_magic[8] = {'T', 'W', 'R', 'M', 'C', 'A', '0', '2'};

// Then the modes (a byte per entry), the vectored database and the block-mode one.
struct cache_header {
    char magic[8];
    uint64_t key[2];
    uint32_t entry_count;
    uint32_t reserved;
    uint64_t database_size;
    uint64_t block_size; // 0: the group has no block-mode database
    uint64_t checksum;   // over the modes and both databases
};

struct fnv {
    uint64_t a = 0xcbf29ce484222325ULL;
    uint64_t b = 0x84222325cbf29ce4ULL; // a second basis, so that the key is 128 bits wide
    void add(const void* p, size_t n)
    {
        const auto* s = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i++) {
            a = (a ^ s[i]) * 0x100000001b3ULL;
            b = (b ^ s[i]) * 0x100000001b3ULL;
            b ^= b >> 29;
        }
    }
    void add_int(int64_t v)
    {
        add(&v, sizeof v);
    }
    void add_text(std::string_view t)
    {
        add_int(static_cast<int64_t>(t.size()));
        add(t.data(), t.size());
    }
};

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A phrase as a pattern that matches exactly its bytes.
std::string escape_phrase(std::string_view p)
{
    std::string out;
    for (unsigned char c : p) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// One expression of the database: the pattern text for an entry, or one of its phrases.
struct expression {
    std::string text;
    unsigned flags;
    unsigned entry; // the database id
};

std::vector<expression> expressions_of(const rulematch_group* g, const rulematch_entry* in)
{
    std::vector<expression> out;
    for (int i = 0; i < g->entry_count; i++) {
        const rulematch_compiled& e = g->entries[i];
        auto index = static_cast<unsigned>(i);
        if (e.mode == RULEMATCH_EXACT || e.mode == RULEMATCH_PREFILTER) {
            unsigned flags = hs_rx_flags;
            if (e.flags & RULEMATCH_CASELESS)
                flags |= HS_FLAG_CASELESS;
            if (e.mode == RULEMATCH_PREFILTER)
                flags |= HS_FLAG_PREFILTER;
            out.push_back({in[i].pattern.empty() ? std::string(".*") : std::string(in[i].pattern),
                           flags, index});
        } else if (e.mode == RULEMATCH_LITERAL) {
            for (int k = 0; k < in[i].phrase_count; k++)
                if (!in[i].phrases[k].empty())
                    out.push_back({escape_phrase(in[i].phrases[k]), hs_pm_flags, index});
        }
    }
    return out;
}

void report(std::vector<rulematch_report>* reports, int32_t id, int kind, std::string message)
{
    if (reports != nullptr)
        reports->push_back({id, kind, std::move(message)});
}

// The cache key: everything the database and the modes follow from.
void cache_key(const rulematch_entry* in, int count, uint64_t key[2])
{
    fnv h;
    h.add_text(hs_version());
    hs_platform_info_t platform{};
    if (hs_populate_platform(&platform) == HS_SUCCESS) {
        h.add_int(platform.tune);
        h.add_int(static_cast<int64_t>(platform.cpu_features));
    }
    h.add_text("dot-all, multi-line, vectored and block");
    h.add_int(count);
    for (int i = 0; i < count; i++) {
        h.add_int(in[i].id);
        h.add_int(in[i].kind);
        h.add_int(in[i].flags);
        if (in[i].kind == RULEMATCH_RX) {
            h.add_text(in[i].pattern);
        } else {
            h.add_int(in[i].phrase_count);
            for (int k = 0; k < in[i].phrase_count; k++)
                h.add_text(in[i].phrases[k]);
        }
    }
    key[0] = h.a;
    key[1] = h.b;
}

std::string cache_path(const char* dir, const uint64_t key[2])
{
    char name[64];
    std::snprintf(name, sizeof name, "/rulematch-%016llx%016llx.hsdb",
                  static_cast<unsigned long long>(key[0]), static_cast<unsigned long long>(key[1]));
    return std::string(dir) + name;
}

uint64_t checksum_of(const std::string& modes, const char* db, size_t n)
{
    fnv h;
    h.add(modes.data(), modes.size());
    h.add(db, n); // both databases, one after the other
    return h.a;
}

bool read_file(const std::string& path, std::string* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out->append(chunk, n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Reads the modes and the database from the cache; false when the file is missing, stale or
// damaged, and then the group is built afresh. A mode must fit what this build found of the
// entry (an RX refused by PCRE2 here is refused there), so a file never makes a pattern skip
// its confirmation.
bool cache_load(rulematch_group* g, const std::string& path, const uint64_t key[2])
{
    std::string file;
    if (!read_file(path, &file) || file.size() < sizeof(cache_header))
        return false;
    cache_header h;
    std::memcpy(&h, file.data(), sizeof h);
    if (std::memcmp(h.magic, cache_magic, sizeof cache_magic) != 0 || h.key[0] != key[0] ||
        h.key[1] != key[1] || h.entry_count != static_cast<uint32_t>(g->entry_count) ||
        h.database_size > file.size() - sizeof h - h.entry_count ||
        h.block_size != file.size() - sizeof h - h.entry_count - h.database_size)
        return false;
    std::string modes = file.substr(sizeof h, h.entry_count);
    const char* db = file.data() + sizeof h + h.entry_count;
    if (checksum_of(modes, db, h.database_size + h.block_size) != h.checksum)
        return false;
    bool any = false;
    for (int i = 0; i < g->entry_count; i++) {
        int m = modes[static_cast<size_t>(i)];
        const rulematch_compiled& e = g->entries[i];
        bool fits =
            e.mode == RULEMATCH_REFUSED
                ? m == RULEMATCH_REFUSED
                : (e.kind == RULEMATCH_PM
                       ? m == RULEMATCH_LITERAL
                       : m == RULEMATCH_EXACT || m == RULEMATCH_PREFILTER || m == RULEMATCH_PCRE2);
        if (!fits)
            return false;
        any = any || m == RULEMATCH_EXACT || m == RULEMATCH_PREFILTER || m == RULEMATCH_LITERAL;
    }
    hs_database_t* database = nullptr;
    if (h.database_size > 0 &&
        hs_deserialize_database(db, h.database_size, &database) != HS_SUCCESS)
        return false;
    hs_database_t* block = nullptr;
    if (h.block_size > 0 &&
        hs_deserialize_database(db + h.database_size, h.block_size, &block) != HS_SUCCESS) {
        hs_free_database(database);
        return false;
    }
    if (any != (database != nullptr) || (block != nullptr && database == nullptr)) {
        hs_free_database(database);
        hs_free_database(block);
        return false;
    }
    for (int i = 0; i < g->entry_count; i++)
        g->entries[i].mode = modes[static_cast<size_t>(i)];
    g->database = database;
    g->block = block;
    return true;
}

// Written under a temporary name and renamed, so that a reader sees a whole file or none.
int cache_store(const rulematch_group* g, const std::string& path, const uint64_t key[2])
{
    char* db = nullptr;
    size_t db_size = 0;
    if (g->database != nullptr && hs_serialize_database(g->database, &db, &db_size) != HS_SUCCESS)
        return -1;
    char* block = nullptr;
    size_t block_size = 0;
    if (g->block != nullptr && hs_serialize_database(g->block, &block, &block_size) != HS_SUCCESS) {
        std::free(db);
        return -1;
    }
    std::string both(db != nullptr ? db : "", db_size);
    both.append(block != nullptr ? block : "", block_size);
    std::free(db); // hs_serialize_database allocates with the default allocator, malloc
    std::free(block);
    std::string modes;
    for (int i = 0; i < g->entry_count; i++)
        modes += static_cast<char>(g->entries[i].mode);
    cache_header h{};
    std::memcpy(h.magic, cache_magic, sizeof cache_magic);
    h.key[0] = key[0];
    h.key[1] = key[1];
    h.entry_count = static_cast<uint32_t>(g->entry_count);
    h.database_size = db_size;
    h.block_size = block_size;
    h.checksum = checksum_of(modes, both.data(), both.size());
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fwrite(&h, sizeof h, 1, f) == 1 &&
             std::fwrite(modes.data(), 1, modes.size(), f) == modes.size() &&
             (both.empty() || std::fwrite(both.data(), 1, both.size(), f) == both.size());
        ok = std::fclose(f) == 0 && ok;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
        return 0;
    std::remove(tmp.c_str());
    return -1;
}

// First choice of each RX entry's mode from Vectorscan's analysis of the pattern alone.
void choose_modes(rulematch_group* g, const rulematch_entry* in,
                  std::vector<rulematch_report>* reports)
{
    for (int i = 0; i < g->entry_count; i++) {
        rulematch_compiled& e = g->entries[i];
        if (e.mode != RULEMATCH_EXACT)
            continue;
        std::string text = in[i].pattern.empty() ? std::string(".*") : std::string(in[i].pattern);
        unsigned flags = hs_rx_flags | ((e.flags & RULEMATCH_CASELESS) ? HS_FLAG_CASELESS : 0);
        hs_expr_info_t* info = nullptr;
        hs_compile_error_t* err = nullptr;
        if (hs_expression_info(text.c_str(), flags, &info, &err) == HS_SUCCESS) {
            std::free(info);
            continue;
        }
        hs_free_compile_error(err);
        err = nullptr;
        if (hs_expression_info(text.c_str(), flags | HS_FLAG_PREFILTER, &info, &err) ==
            HS_SUCCESS) {
            std::free(info);
            e.mode = RULEMATCH_PREFILTER;
            continue;
        }
        report(reports, e.id, RULEMATCH_REPORT_PCRE2_ALONE,
               std::string("Vectorscan refuses the pattern (") +
                   (err != nullptr ? err->message : "?") + "); PCRE2 runs it on every value");
        hs_free_compile_error(err);
        e.mode = RULEMATCH_PCRE2;
    }
}

// One hs_compile_multi of the expressions in the given mode.
hs_error_t compile_expressions(const std::vector<expression>& exprs, unsigned mode,
                               hs_database_t** db, hs_compile_error_t** err)
{
    std::vector<const char*> texts;
    std::vector<unsigned> flags, ids;
    for (const expression& x : exprs) {
        texts.push_back(x.text.c_str());
        flags.push_back(x.flags);
        ids.push_back(x.entry);
    }
    return hs_compile_multi(texts.data(), flags.data(), ids.data(),
                            static_cast<unsigned>(exprs.size()), mode, nullptr, db, err);
}

// Compiles the database; an expression that Vectorscan refuses only in the whole compile
// (resource limits) drops one mode and the compile is tried again.
int compile_database(rulematch_group* g, const rulematch_entry* in,
                     std::vector<rulematch_report>* reports)
{
    for (;;) {
        std::vector<expression> exprs = expressions_of(g, in);
        if (exprs.empty())
            return 0;
        hs_compile_error_t* err = nullptr;
        hs_database_t* db = nullptr;
        if (compile_expressions(exprs, HS_MODE_VECTORED, &db, &err) == HS_SUCCESS) {
            g->database = db;
            return 0;
        }
        std::string message = err != nullptr ? err->message : "?";
        int at = err != nullptr ? err->expression : -1;
        hs_free_compile_error(err);
        if (at < 0) {
            report(reports, 0, RULEMATCH_REPORT_REFUSED,
                   "Vectorscan cannot compile the group: " + message);
            return -1;
        }
        rulematch_compiled& e = g->entries[exprs[static_cast<size_t>(at)].entry];
        if (e.mode == RULEMATCH_EXACT) {
            e.mode = RULEMATCH_PREFILTER;
        } else if (e.mode == RULEMATCH_PREFILTER) {
            e.mode = RULEMATCH_PCRE2;
            report(reports, e.id, RULEMATCH_REPORT_PCRE2_ALONE,
                   "Vectorscan refuses the pattern (" + message +
                       "); PCRE2 runs it on every value");
        } else { // an escaped phrase: every byte is a literal, so this is not expected
            e.mode = RULEMATCH_REFUSED;
            report(reports, e.id, RULEMATCH_REPORT_REFUSED,
                   "Vectorscan refuses a phrase: " + message);
        }
    }
}

// The block-mode twin of the database, from the modes the vectored compile settled on; an
// expression it refuses leaves the group without one, and the vectored database scans every
// length.
void compile_block(rulematch_group* g, const rulematch_entry* in)
{
    std::vector<expression> exprs = expressions_of(g, in);
    if (exprs.empty() || g->database == nullptr)
        return;
    hs_compile_error_t* err = nullptr;
    hs_database_t* db = nullptr;
    if (compile_expressions(exprs, HS_MODE_BLOCK, &db, &err) == HS_SUCCESS)
        g->block = db;
    else
        hs_free_compile_error(err);
}

// Fills the index arrays that follow from the modes.
int finish(rulematch_group* g)
{
    int n = g->entry_count;
    g->always = new (std::nothrow) int32_t[static_cast<size_t>(n) + 1];
    g->by_id = new (std::nothrow) int32_t[static_cast<size_t>(n) + 1];
    if (g->always == nullptr || g->by_id == nullptr)
        return -1;
    for (int i = 0; i < n; i++) {
        if (g->entries[i].mode == RULEMATCH_PCRE2)
            g->always[g->always_count++] = i;
        g->by_id[i] = i;
    }
    std::stable_sort(g->by_id, g->by_id + n,
                     [g](int32_t a, int32_t b) { return g->entries[a].id < g->entries[b].id; });
    return 0;
}
} // namespace

rulematch_group* rulematch_group_build(const rulematch_entry* in, int count, const char* cache_dir,
                                       std::vector<rulematch_report>* reports)
{
    int64_t start = now_ns();
    auto* g = new (std::nothrow) rulematch_group{};
    if (g == nullptr)
        return nullptr;
    g->entries = new (std::nothrow) rulematch_compiled[static_cast<size_t>(count) + 1]{};
    if (g->entries == nullptr) {
        delete g;
        return nullptr;
    }
    g->entry_count = count;
    std::vector<int32_t> ids;
    for (int i = 0; i < count; i++) {
        rulematch_compiled& e = g->entries[i];
        e.id = in[i].id;
        e.kind = in[i].kind;
        e.flags = in[i].flags;
        e.mode = in[i].kind == RULEMATCH_PM ? RULEMATCH_LITERAL : RULEMATCH_EXACT;
        bool duplicate = std::find(ids.begin(), ids.end(), e.id) != ids.end();
        ids.push_back(e.id);
        if (e.id == 0 || duplicate || (e.kind != RULEMATCH_RX && e.kind != RULEMATCH_PM)) {
            e.mode = RULEMATCH_REFUSED;
            report(reports, e.id, RULEMATCH_REPORT_REFUSED,
                   e.id == 0 ? "the id 0 is none"
                             : (duplicate ? "the id is a duplicate" : "unknown entry kind"));
            continue;
        }
        if (e.kind == RULEMATCH_PM)
            continue;
        std::string text = in[i].pattern.empty() ? std::string(".*") : std::string(in[i].pattern);
        uint32_t options = pcre2_options | ((e.flags & RULEMATCH_CASELESS) ? PCRE2_CASELESS : 0) |
                           rulematch_slice_option(text);
        int code = 0;
        PCRE2_SIZE offset = 0;
        e.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                               &code, &offset, nullptr);
        if (e.code == nullptr) {
            char message[256];
            pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR*>(message), sizeof message);
            e.mode = RULEMATCH_REFUSED;
            report(reports, e.id, RULEMATCH_REPORT_REFUSED,
                   std::string("PCRE2 refuses the pattern at offset ") + std::to_string(offset) +
                       ": " + message);
            continue;
        }
        pcre2_jit_compile(e.code, PCRE2_JIT_COMPLETE); // without JIT it runs interpreted
        uint32_t captures = 0;
        pcre2_pattern_info(e.code, PCRE2_INFO_CAPTURECOUNT, &captures);
        g->capture_count = std::max(g->capture_count, static_cast<int32_t>(captures));
    }

    bool cached = false;
    uint64_t key[2];
    std::string path;
    if (cache_dir != nullptr && cache_dir[0] != 0) {
        cache_key(in, count, key);
        path = cache_path(cache_dir, key);
        cached = cache_load(g, path, key);
    }
    if (cached) {
        g->from_cache = 1;
        for (int i = 0; i < count; i++)
            if (g->entries[i].mode == RULEMATCH_PCRE2)
                report(reports, g->entries[i].id, RULEMATCH_REPORT_PCRE2_ALONE,
                       "Vectorscan refuses the pattern (found so when the cache was written); "
                       "PCRE2 runs it on every value");
    } else {
        choose_modes(g, in, reports);
        if (compile_database(g, in, reports) == -1) {
            rulematch_group_release(g);
            return nullptr;
        }
        compile_block(g, in);
        if (!path.empty() && cache_store(g, path, key) == -1)
            report(reports, 0, RULEMATCH_REPORT_CACHE,
                   "cannot write " + path + ": " + std::strerror(errno));
    }
    if (finish(g) == -1) {
        rulematch_group_release(g);
        return nullptr;
    }
    g->compile_ns = now_ns() - start;
    return g;
}

void rulematch_group_release(rulematch_group* g)
{
    if (g == nullptr)
        return;
    if (g->entries != nullptr)
        for (int i = 0; i < g->entry_count; i++)
            pcre2_code_free(g->entries[i].code);
    delete[] g->entries;
    delete[] g->always;
    delete[] g->by_id;
    hs_free_database(g->database);
    hs_free_database(g->block);
    delete g;
}

uint32_t rulematch_slice_option(std::string_view pattern)
{
    bool whole = pattern.find("\\G") != std::string_view::npos ||
                 pattern.find("(*") != std::string_view::npos;
    return whole ? 0 : PCRE2_USE_OFFSET_LIMIT;
}
