// Compiled into corvalith-cube and corvalith-io: the one reading of a whole
// number from the command line (the cube's --seconds, the probe's SECONDS).
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>

// Reads text as a decimal number in lowest..highest, as strtoul reads it in
// base 10: leading white space and one '+' are allowed, and leading zeros do
// not make it octal ("010" is 10). Refused: an empty text, a text with
// anything after the digits (a trailing blank too), one without digits, a
// minus sign (strtoul would negate the value in unsigned arithmetic, so
// "-18446744073709551615" would come out as 1), a value beyond unsigned long,
// and a value outside the bounds. Returns true and stores the value, or false
// with value untouched. errno is left as it was.
inline bool parse_bounded(const char* text, unsigned long lowest, unsigned long highest,
                          unsigned long& value) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return false;
    const int saved = errno;
    errno = 0;
    char* end = nullptr;
    const unsigned long read = std::strtoul(text, &end, 10);
    const bool overflow = errno == ERANGE;
    errno = saved;
    if (end == text || *end != '\0' || overflow || read < lowest || read > highest)
        return false;
    value = read;
    return true;
}
