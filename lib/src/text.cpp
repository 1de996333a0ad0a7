// text.cpp - bounded string copies, comparisons and field splitting.
#include "vyrbase.h"

#include <cctype>

extern "C" {

// Stops at the first differing byte; a shorter string's terminator differs from the other's byte,
// so only equal length and content give 1.
int str_equal(const char *first, const char *second)
{
    for (;; ++first, ++second) {
        if (*first != *second)
            return 0;
        if (*first == '\0')
            return 1;
    }
}

int str_nocase_equal(const char *first, const char *second)
{
    if (*first == '\0')
        return 0;
    for (; *first != '\0'; ++first, ++second) {
        // Bytes go to tolower as unsigned char, since a negative char other than EOF is outside
        // its range.
        if (std::tolower(static_cast<unsigned char>(*first)) !=
            std::tolower(static_cast<unsigned char>(*second)))
            return 0;
    }
    return 1;
}

void str_cpy(char *dest, const char *src, size_t size)
{
    // Size 0 writes nothing at all; otherwise at most size - 1 bytes are copied, so "hello" at
    // size 4 becomes "hel", and a null src gives an empty string.
    if (size == 0)
        return;
    size_t n = 0;
    if (src != nullptr) {
        for (; n + 1 < size && src[n] != '\0'; ++n)
            dest[n] = src[n];
    }
    dest[n] = '\0';
}

void str_cat(char *dest, const char *src, size_t size)
{
    if (size == 0)
        return;
    if (src == nullptr) {
        dest[0] = '\0';
        return;
    }
    size_t end = 0;
    while (end < size && dest[end] != '\0')
        ++end;
    if (end >= size)
        return;  // unterminated destination: leave it alone
    // The appended result holds at most size - 2 characters.
    for (; end + 2 < size && *src != '\0'; ++end, ++src)
        dest[end] = *src;
    dest[end] = '\0';
}

unsigned int numtok(const char *str, char delim)
{
    // One field for any string, empty included, and a delimiter at the very end adds none: "a,b,"
    // counts 2.
    unsigned int count = 1;
    for (const char *p = str; *p != '\0'; ++p) {
        if (*p == delim && p[1] != '\0')
            ++count;
    }
    return count;
}

char *safe_strtok(char *str, char delim, char **pos)
{
    char *p = str != nullptr ? str : *pos;
    if (p == nullptr || delim == '\0')
        return *pos = nullptr;
    // Runs of the delimiter are skipped, so "a,,b" yields "a" then "b" and empty fields never come
    // back.
    while (*p == delim)
        ++p;
    if (*p == '\0')
        return *pos = nullptr;
    char *field = p;
    while (*p != '\0' && *p != delim)
        ++p;
    // The caller's string is cut in place; pos becomes null after the last field, so the next call
    // returns null.
    if (*p == delim) {
        *p = '\0';
        *pos = p + 1;
    } else {
        *pos = nullptr;
    }
    return field;
}

int isnum(const char *str)
{
    if (str == nullptr || *str == '\0')
        return 0;
    for (; *str != '\0'; ++str) {
        if (*str < '0' || *str > '9')
            return 0;
    }
    return 1;
}

}  // extern "C"
