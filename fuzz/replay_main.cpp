// replay_main.cpp: runs a fuzz target once over every file of a corpus directory, so that
// the g++ test build replays every input that the fuzzers keep.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    DIR* dir = opendir(argv[1]);
    if (dir == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string(argv[1]) + "/" + entry->d_name;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr)
            continue;
        std::vector<uint8_t> bytes;
        int ch;
        while ((ch = std::fgetc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(ch));
        std::fclose(f);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        count++;
    }
    closedir(dir);
    std::printf("replayed %d inputs\n", count);
    return count > 0 ? 0 : 1;
}
