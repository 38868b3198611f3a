// detect_gen.cpp: derives the SQL-injection attack shapes of src/detect_table.cpp.
//   detect_gen OUT.cpp        writes the table
//   detect_gen --check FILE   exits 1 when FILE is not what it would write
// Each generated payload (tools/detect_corpus.hpp) is fingerprinted in the quoting context it
// is written for; each benign value in every context the detector reads it in. The shapes are
// the attack fingerprints that no benign value has: a shape that benign input also folds to
// would block that input, so the attack is given up instead, and listed on stderr.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "detect.hpp"
#include "detect_corpus.hpp"

namespace
{

std::string fingerprint(const std::string& v, int context)
{
    char fp[8];
    detect_sqli_fingerprint(v.data(), static_cast<int>(v.size()), context, fp);
    return fp;
}

// The context's digit, then the fingerprint: the table's key.
std::string keyed(const std::string& v, int context)
{
    std::string key(1, static_cast<char>('0' + context));
    key += fingerprint(v, context);
    return key;
}

std::string printable(const std::string& s)
{
    std::string r;
    for (char c : s)
        r += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return r;
}

std::string table()
{
    // Keyed by context: the digit of the context, then the fingerprint.
    std::set<std::string> benign;
    for (const std::string& v : detect_corpus::benign()) {
        benign.insert(keyed(v, DETECT_SQLI_AS_IS));
        if (v.find('\'') != std::string::npos)
            benign.insert(keyed(v, DETECT_SQLI_SINGLE_QUOTE));
        if (v.find('"') != std::string::npos)
            benign.insert(keyed(v, DETECT_SQLI_DOUBLE_QUOTE));
    }
    std::set<std::string> shapes;
    std::map<std::string, std::string> lost; // shape -> an attack given up for it
    size_t count = 0;
    for (const detect_corpus::payload& a : detect_corpus::attacks(true)) {
        count++;
        std::string key = keyed(a.text, a.context);
        if (key.size() == 1 || benign.count(key) != 0)
            lost.emplace(key, a.text);
        else
            shapes.insert(key);
    }
    std::fprintf(stderr, "%zu payloads, %zu benign values (%zu fingerprints), %zu shapes\n", count,
                 detect_corpus::benign().size(), benign.size(), shapes.size());
    for (const auto& [key, example] : lost)
        std::fprintf(stderr, "given up: %-7s e.g. %s\n", key.c_str(), printable(example).c_str());

    std::ostringstream out;
    out << "// detect_table.cpp: the SQL-injection attack shapes, written by tools/detect_gen "
           "from the\n"
           "// payloads and benign values of tools/detect_corpus.hpp; do not edit. After a "
           "change to the\n"
           "// tokenizer or the corpus, re-derive it:\n"
           "//   cmake --build build/release --target detect_gen\n"
           "//   build/release/tools/detect_gen src/detect_table.cpp\n"
           "// and the detect_table_current test fails until that is done.\n"
           "#include \"detect.hpp\"\n\n"
           "const char detect_sqli_shapes[][8] = {\n";
    if (shapes.empty())
        out << "    \"\",\n";
    // In the columns clang-format gives them: cells as wide as the widest, as many to a line
    // as fit in 100 columns.
    size_t width = 0;
    for (const std::string& s : shapes)
        width = std::max(width, s.size() + 4); // quotes, comma, one space
    size_t per_line = width > 0 ? (100 - 4 + 1) / width : 1;
    size_t k = 0;
    for (const std::string& s : shapes) {
        std::string cell(1, '"'); // built piece by piece: g++ 12 -O3 warns of "x" + s
        cell += s;
        cell += "\",";
        bool last = ++k % per_line == 0 || k == shapes.size();
        if (k % per_line == 1 || per_line == 1)
            out << "    ";
        out << cell << (last ? std::string("\n") : std::string(width - cell.size(), ' '));
    }
    out << "};\nconst int detect_sqli_shape_count = " << shapes.size() << ";\n";
    return out.str();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream have;
        have << in.rdbuf();
        if (have.str() != table()) {
            std::fprintf(stderr, "%s is stale: re-derive it with detect_gen\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.cpp | --check FILE\n", argv[0]);
        return 2;
    }
    std::string t = table();
    std::ofstream out(argv[1], std::ios::binary);
    out << t;
    return out.good() ? 0 : 1;
}
