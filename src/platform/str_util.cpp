// Runtime library: bounded string helpers that never cut a UTF-8 character in two.
#include "str_util.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Byte length of the character starting at s[i], or 1 when the bytes there are not a
// well-formed sequence (a stray byte counts as one character of its own).
static size_t utf8_char_len(const unsigned char* s, size_t i, size_t len)
{
    unsigned char c = s[i];
    size_t n;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 1;
    if (i + n > len) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((s[i + k] & 0xC0) != 0x80) return 1;
    return n;
}

size_t str_utf8_prefix(const char* s, size_t len, size_t max)
{
    if (!s) return 0;
    if (len <= max) return len;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < len) {
        size_t n = utf8_char_len(u, i, len);
        if (i + n > max) break;
        i += n;
    }
    return i;
}

size_t str_strlcpy(char* dst, const char* src, size_t size)
{
    if (!dst || size == 0) return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    size_t n = str_utf8_prefix(src, strlen(src), size - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
    return n;
}

int str_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    if (!buf || size == 0) return 0;
    buf[0] = '\0';
    if (!fmt) return 0;
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int r = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (r < 0) {
        va_end(ap2);
        buf[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(r) < size) {
        va_end(ap2);
        return r;
    }
    // Truncated: format the whole text once more so the cut can see the character it falls in.
    std::string full(static_cast<size_t>(r) + 1, '\0');
    vsnprintf(full.data(), full.size(), fmt, ap2);
    va_end(ap2);
    size_t n = str_utf8_prefix(full.data(), static_cast<size_t>(r), size - 1);
    memcpy(buf, full.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int str_find(const char* text, int len, const char* pat, int plen, int start)
{
    if (!text || !pat || len < 0 || plen < 0 || start < 0 || start > len) return -1;
    if (plen == 0) return start;
    const void* p = memmem(text + start, static_cast<size_t>(len - start), pat, static_cast<size_t>(plen));
    return p ? static_cast<int>(static_cast<const char*>(p) - text) : -1;
}

bool str_split(const char* text, const char* sep, std::vector<std::string>& out)
{
    if (!text || !sep || !*text || !*sep) return false;
    size_t slen = strlen(sep);
    const char* p = text;
    for (;;) {
        const char* q = strstr(p, sep);
        if (!q) {
            out.emplace_back(p);
            break;
        }
        out.emplace_back(p, static_cast<size_t>(q - p));
        p = q + slen;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlong form, no surrogate, at most
// U+10FFFF) with its code point in *cp, or 0.
static size_t utf8_strict(const unsigned char* s, size_t i, size_t len, uint32_t* cp)
{
    size_t n = utf8_char_len(s, i, len);
    if (n == 1) return 0;  // ASCII, or no sequence of lead and continuation bytes
    uint32_t v = s[i] & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) v = (v << 6) | (s[i + k] & 0x3F);
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF))) return 0;
    if (v >= 0xD800 && v <= 0xDFFF) return 0;
    *cp = v;
    return n;
}

// Characters a log reader's terminal or viewer would act on instead of showing: C1 controls,
// line and paragraph separators, direction marks, embeddings, overrides and isolates.
static bool unicode_control(uint32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string str_escape(const void* data, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    if (!data) return out;
    const unsigned char* s = static_cast<const unsigned char*>(data);
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
            i++;
            continue;
        }
        uint32_t cp = 0;
        size_t n = c >= 0x80 ? utf8_strict(s, i, len, &cp) : 0;
        if (n && !unicode_control(cp)) {
            out.append(reinterpret_cast<const char*>(s + i), n);
            i += n;
            continue;
        }
        // Escape the first byte only: the bytes after a refused lead are looked at on their own.
        out.push_back('\\');
        out.push_back('x');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
        i++;
    }
    return out;
}
