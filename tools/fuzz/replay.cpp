// replay.cpp - runs a fuzz target's entry point once over every file of a
// corpus directory, without libFuzzer, so any compiler's sanitizer build
// checks the seeds and the inputs that once failed.
//
//   <target>_replay CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool readFile(const std::string &path, std::vector<uint8_t> &bytes)
{
    FILE *file = fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return false;
    bytes.clear();
    int c = 0;
    while ((c = fgetc(file)) != EOF)
        bytes.push_back(static_cast<uint8_t>(c));
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    dirent **names = nullptr;
    const int count = scandir(argv[1], &names, nullptr, alphasort);
    if (count < 0) {
        perror(argv[1]);
        return 2;
    }
    int replayed = 0;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(argv[1]) + "/" + names[i]->d_name;
        free(names[i]);
        // Not every file system fills in d_type; stat always answers.
        struct stat info = {};
        const bool regular = stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        if (!regular)
            continue;
        if (!readFile(path, bytes)) {
            perror(path.c_str());
            return 2;
        }
        // A fresh copy of exactly the file's size, so a read past its end is seen.
        std::vector<uint8_t> input(bytes);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++replayed;
    }
    free(names);
    printf("%d inputs replayed from %s\n", replayed, argv[1]);
    // An empty or vanished corpus would pass without testing anything.
    return replayed > 0 ? 0 : 1;
}
