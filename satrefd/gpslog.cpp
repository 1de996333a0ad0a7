// gpslog.cpp - the log of rejected sentences and its copy of the last lines.
#include "satrefd.h"
#include "vyrutil.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPieceSize = 512;  // pieces of at most 511 bytes
constexpr size_t kKeptPieces = 9;
constexpr mode_t kLogMode = 0666;  // as a stream opened for writing; the umask applies
// The log in world-writable /tmp is never read through a symlink planted in
// its place, nor waited on when it is a FIFO.
constexpr int kSafeOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

using Piece = std::array<char, kPieceSize>;

void writeText(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// Reads a file in line pieces of at most 511 bytes, a line feed ending a
// piece, through a fixed buffer.
class PieceReader {
public:
    explicit PieceReader(int fd) : fd_(fd) {}

    bool next(Piece &piece)
    {
        size_t length = 0;
        while (length < piece.size() - 1) {
            if (start_ == end_ && !fill())
                break;
            char c = buffer_[start_++];
            piece[length++] = c;
            if (c == '\n')
                break;
        }
        if (length == 0)
            return false;  // the slot keeps the piece it holds
        piece[length] = '\0';
        return true;
    }

private:
    bool fill()
    {
        ssize_t got = read(fd_, buffer_.data(), buffer_.size());
        start_ = 0;
        end_ = got > 0 ? static_cast<size_t>(got) : 0;
        return end_ > 0;
    }

    int fd_;
    std::array<char, kPieceSize> buffer_{};
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace

void rotateGpsLog(const char *logPath, const char *copyPath)
{
    std::array<Piece, kKeptPieces> ring{};
    uint64_t count = 0;
    {
        vyr::UniqueFd log(open(logPath, O_RDONLY | kSafeOpen));
        struct stat info = {};
        if (!log.valid() || fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return;
        PieceReader reader(log.get());
        while (reader.next(ring[count % kKeptPieces]))
            ++count;
    }
    std::array<char, kKeptPieces * kPieceSize> copy{};
    size_t length = 0;
    for (uint64_t n = count > kKeptPieces ? count - kKeptPieces : 0; n < count; ++n) {
        Piece &piece = ring[n % kKeptPieces];
        char *carriageReturn = strchr(piece.data(), '\r');
        if (carriageReturn != nullptr) {
            carriageReturn[0] = '\n';
            carriageReturn[1] = '\0';
        }
        const size_t pieceLength = strlen(piece.data());
        memcpy(copy.data() + length, piece.data(), pieceLength);
        length += pieceLength;
    }
    // The copy may land in /tmp too: it replaces whatever is there.
    vyr::writeFlag(copyPath, copy.data(), length);
}

void recordRejectionIn(const char *logPath, const char *copyPath, const char *entry)
{
    // Created only while it does not exist, so the log keeps the first
    // rejection after it was last removed.
    vyr::UniqueFd log;
    bool created = false;
    if (vyr::openFlag(logPath, kLogMode, log, created) != vyr::FlagStatus::kDone)
        return;
    if (created) {
        writeText(log.get(), entry, strlen(entry));
        return;
    }
    log.reset();
    rotateGpsLog(logPath, copyPath);
}
