// A MongoDB URI made fit for the log: its password and every option that carries a secret hidden.
//
// mongodb://user:password@host1,host2/db?name=value&name=value. The driver takes a password
// holding unescaped '/', '?' or '@', splits options on '&' only, matches option names without
// regard to case and splits authMechanismProperties (after percent-decoding it) into NAME:value
// pairs on ','. Each rule below hides at least what the driver would read as the secret: hiding
// too much only makes the line less readable, hiding too little puts the secret in the log.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "store/store_internal.h"
#include "str_util.h"

namespace {

const char* const MASK = "****";

// A part of the URI and what is shown in its place.
struct uri_edit {
    size_t start;
    size_t end;
    std::string text;
};

std::string lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Shown text of a decoded value: anything but plain name characters escaped again, so a decoded
// '&' or line feed cannot change what the line appears to say.
std::string percent_encode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || strchr("-._~:@/", c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

// Option names whose value is a secret: every password, passphrase, token, secret or raw key,
// whatever the option is called (tlsCertificateKeyFilePassword, sslclientcertificatekeypassword,
// options of later drivers).
bool secret_option(const std::string& name)
{
    std::string n = lower(percent_decode(name));
    static const char* const words[] = {"password", "passwd", "pwd", "passphrase", "secret", "token", "credential"};
    for (const char* w : words)
        if (n.find(w) != std::string::npos) return true;
    return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;
}

// Properties of authMechanismProperties that name things rather than prove anything; every
// other value (AWS_SESSION_TOKEN, a future secret) is hidden.
bool plain_property(const std::string& name)
{
    static const char* const plain[] = {"service_name", "service_realm", "canonicalize_host_name",
                                        "service_host", "environment",   "token_resource"};
    std::string n = lower(name);
    for (const char* p : plain)
        if (n == p) return true;
    return false;
}

// NAME:value,NAME:value with the values of secret properties hidden. The driver lets a value
// holding ':' run to the end of the list, so after such a hidden value everything is hidden.
std::string mask_properties(const std::string& raw)
{
    std::string value = percent_decode(raw);
    if (value.empty()) return raw;
    std::vector<std::string> pairs;
    str_split(value.c_str(), ",", pairs);
    std::string out;
    bool rest_hidden = false;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (i) out.push_back(',');
        const std::string& p = pairs[i];
        size_t colon = p.find(':');
        if (rest_hidden || colon == std::string::npos) {
            out += MASK;
            continue;
        }
        std::string name = p.substr(0, colon);
        std::string v = p.substr(colon + 1);
        if (plain_property(name)) {
            out += percent_encode(name) + ":" + percent_encode(v);
        } else {
            out += percent_encode(name) + ":" + MASK;
            if (v.find(':') != std::string::npos) rest_hidden = true;
        }
    }
    return out;
}

// The edits of every "name=value" that starts after a '?' or a '&', wherever it stands: a
// password holding '?' or '&' costs only some readability.
void option_edits(const std::string& text, size_t from, std::vector<uri_edit>& edits)
{
    for (size_t i = from; i < text.size(); i++) {
        if (text[i] != '?' && text[i] != '&') continue;
        size_t name_at = i + 1;
        size_t amp = text.find('&', name_at);
        size_t end = amp == std::string::npos ? text.size() : amp;
        size_t eq = text.find('=', name_at);
        if (eq == std::string::npos || eq >= end) continue;
        std::string name = text.substr(name_at, eq - name_at);
        if (lower(name) == "authmechanismproperties") {
            edits.push_back({eq + 1, end, mask_properties(text.substr(eq + 1, end - eq - 1))});
        } else if (secret_option(name)) {
            edits.push_back({eq + 1, end, MASK});
        }
    }
}

}  // namespace

void db_mask_uri(const char* uri, char* out, size_t size)
{
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!uri) return;
    std::string text = uri;
    size_t scheme = text.find("://");
    size_t start = (scheme == std::string::npos) ? 0 : scheme + 3;

    std::vector<uri_edit> edits;
    // The user information is everything up to the last '@', the password what follows its
    // first ':'. An '@' in an option value only widens what is hidden.
    size_t at = text.rfind('@');
    if (at != std::string::npos && at >= start) {
        size_t colon = text.find(':', start);
        if (colon != std::string::npos && colon < at) edits.push_back({colon + 1, at, MASK});
    }
    option_edits(text, start, edits);

    // Edits that overlap become one hidden part; the others keep their own text.
    std::sort(edits.begin(), edits.end(), [](const uri_edit& a, const uri_edit& b) { return a.start < b.start; });
    std::vector<uri_edit> merged;
    for (const uri_edit& e : edits) {
        if (!merged.empty() && e.start < merged.back().end) {
            merged.back().end = std::max(merged.back().end, e.end);
            merged.back().text = MASK;
        } else {
            merged.push_back(e);
        }
    }
    std::string shown;
    size_t pos = 0;
    for (const uri_edit& e : merged) {
        shown.append(text, pos, e.start - pos);
        shown += e.text;
        pos = e.end;
    }
    shown.append(text, pos, std::string::npos);
    str_strlcpy(out, shown.c_str(), size);
}
