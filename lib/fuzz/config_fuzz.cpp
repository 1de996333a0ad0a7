// config_fuzz.cpp - the settings reader and writer on arbitrary files, keys
// and values. The input is "key NUL value NUL file content". The file lives
// in a directory of this process's own, where the writer also makes its
// temporary file, and each run checks what the writer promises:
//   - it succeeds, and leaves nothing in the directory but the settings file;
//   - the entry "key=value" stands on a line of its own;
//   - every piece (a line, or 255 bytes of a longer one) whose key does not
//     match is kept, byte for byte and in order; every matching piece became
//     the entry (one entry is appended when none matched);
//   - a key and value the format can hold read back through the reader.
// Keys and values the format cannot hold (empty, or with a separator, a line
// feed or a leading '#') are written as given; the checks that need a
// readable entry are left out for them.
#include "config_internal.h"
#include "vyrbase.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPieceSize = 255;  // what the reader takes in one go
constexpr std::string_view kSeparators = "\t =\r\n";
constexpr char kFileName[] = "settings.conf";

std::string g_dir;
std::string g_path;
std::string g_template;

void removeDir() { rmdir(g_dir.c_str()); }

void makeDir()
{
    char dir[] = "/tmp/vyr-config-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    g_dir = dir;
    g_path = g_dir + "/" + kFileName;
    g_template = g_dir + "/tmpXXXXXX";
    atexit(removeDir);
}

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

std::string readAll(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rbe");
    check(file != nullptr);
    int c = 0;
    while ((c = fgetc(file)) != EOF)
        text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

void writeAll(const std::string &path, std::string_view text)
{
    FILE *file = fopen(path.c_str(), "wbe");
    check(file != nullptr);
    check(fwrite(text.data(), 1, text.size(), file) == text.size());
    check(fclose(file) == 0);
}

// Names in the directory besides "." and "..".
std::vector<std::string> dirEntries()
{
    std::vector<std::string> names;
    DIR *dir = opendir(g_dir.c_str());
    check(dir != nullptr);
    while (const dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// The pieces the reader sees: up to and including a line feed, at most 255 bytes.
std::vector<std::string> pieces(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && end - at < kPieceSize && text[end] != '\n')
            ++end;
        if (end < text.size() && text[end] == '\n' && end - at < kPieceSize)
            ++end;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

bool hasSeparator(std::string_view text)
{
    return text.find_first_of(kSeparators) != std::string_view::npos;
}

// Whether a piece's key token names key in the reader's sense: comment
// pieces name nothing; the token's text ends at a NUL byte, as C text does.
bool pieceNames(const std::string &piece, const std::string &key)
{
    std::string_view text(piece.c_str());
    if (!text.empty() && text[0] == '#')
        return false;
    const size_t start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos)
        return false;
    const size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
    const std::string token(text.substr(start, end - start));
    return str_nocase_equal(token.c_str(), key.c_str()) != 0;
}

bool endsLine(const std::string &piece) { return !piece.empty() && piece.back() == '\n'; }

// Walks the new file's pieces against the old pieces that must survive; an
// entry may take a line of its own after a piece without a line end, which
// adds that line end.
void checkSurvivors(const std::vector<std::string> &before, const std::vector<std::string> &after,
                    const std::string &key, const std::string &entry)
{
    std::vector<std::string> kept;
    size_t replaced = 0;
    for (const std::string &piece : before) {
        if (pieceNames(piece, key))
            ++replaced;
        else
            kept.push_back(piece);
    }
    size_t i = 0;
    size_t entries = 0;
    for (size_t j = 0; j < after.size(); ++j) {
        const bool entryNext = j + 1 < after.size() && after[j + 1] == entry;
        if (after[j] == entry) {
            ++entries;
        } else if (i < kept.size() &&
                   (after[j] == kept[i] ||
                    (!endsLine(kept[i]) && after[j] == kept[i] + "\n" && entryNext))) {
            ++i;
        } else {
            check(after[j] == "\n" && j > 0 && !endsLine(after[j - 1]) && entryNext);
        }
    }
    check(i == kept.size());
    check(entries == (replaced > 0 ? replaced : 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty())
        makeDir();
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t keyEnd = input.find('\0');
    if (keyEnd == std::string_view::npos)
        return 0;
    const size_t valueEnd = input.find('\0', keyEnd + 1);
    if (valueEnd == std::string_view::npos)
        return 0;
    const std::string key(input.substr(0, keyEnd));
    const std::string value(input.substr(keyEnd + 1, valueEnd - keyEnd - 1));
    const std::string before(input.substr(valueEnd + 1));
    writeAll(g_path, before);

    check(vyrconfig_open(g_path.c_str()) == 0);
    check(vyr::config::setStringThrough(g_template.c_str(), key.c_str(), value.c_str()) == 0);
    const std::vector<std::string> names = dirEntries();
    check(names.size() == 1 && names[0] == kFileName);

    const std::string after = readAll(g_path);
    const std::string entry = key + "=" + value + "\n";
    check(after.compare(0, entry.size(), entry) == 0 ||
          after.find("\n" + entry) != std::string::npos);

    const bool keyHeld = !key.empty() && key[0] != '#' && !hasSeparator(key);
    const bool entryOnePiece = entry.size() <= kPieceSize && value.find('\n') == std::string::npos;
    if (keyHeld && entryOnePiece) {
        checkSurvivors(pieces(before), pieces(after), key, entry);
        if (!value.empty() && !hasSeparator(value)) {
            std::array<char, 2 * kPieceSize> read{};
            check(vyrconfig_get_string(key.c_str(), read.data(), read.size()) == 0);
            check(value == read.data());
        }
    }
    vyrconfig_close();
    unlink(g_path.c_str());
    return 0;
}
