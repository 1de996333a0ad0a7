// billboard.cpp - the floor's stand-in for ntpq in bench/cost_at_rest: prints
// a peers billboard (or, for --version, a version line) captured earlier from
// the real tool, and does nothing else, so a pipeline around it costs what
// its shell and other programs cost.
#include "vyrutil.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the benchmark before it puts this program in ntpq's place;
// /run is root's, and readable by the agent's own account.
constexpr char kPeersFile[] = "/run/vyr-bench/ntpq-p";
constexpr char kVersionFile[] = "/run/vyr-bench/ntpq-version";
constexpr size_t kMaxText = 8192;

bool asksVersion(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    vyr::UniqueFd file(open(asksVersion(argc, argv) ? kVersionFile : kPeersFile,
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return 1;
    }
    std::array<char, kMaxText> text{};
    ssize_t length = read(file.get(), text.data(), text.size());
    if (length < 0) {
        return 1;
    }
    return vyr::writeAll(STDOUT_FILENO, text.data(), static_cast<size_t>(length)) ? 0 : 1;
}
