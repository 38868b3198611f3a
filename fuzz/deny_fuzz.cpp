// deny_fuzz.cpp: the deny data of any subject, decoded or not, of each kind and with a match
// anywhere: the counting and the writing pass give the same bytes, the fields of a decoded
// subject line up with its raw text, no control byte reaches the record, and the record stays
// within the window's bound. And the URL line: the query's scan and its byte walk show any
// URL alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // two bytes of options, two of match position and length, then the raw text
    if (size < 4 || size > 8192 + 4)
        return 0;
    static bool configured = false;
    if (!configured) {
        config_clear(); // the built-in credential names
        configured = true;
    }
    const auto kind = static_cast<deny_subject_kind>(data[0] % 5);
    const bool decoded = (data[1] & 1) != 0;
    std::string raw(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::string text = raw;
    if (decoded) {
        text.push_back('\0');
        text.resize(static_cast<size_t>(urldecode(text.data(), static_cast<int>(raw.size()))));
    }
    size_t start = text.empty() ? 0 : data[2] * text.size() / 256;
    size_t end = start + data[3];
    http_request r{};
    attacklog_set_subject(&r, kind, text.data(), static_cast<int32_t>(text.size()),
                          decoded ? raw.data() : nullptr, static_cast<int32_t>(raw.size()),
                          {start, end});
    record_out count{nullptr, 0, 0, nullptr};
    attacklog_put_deny(&count, &r);
    std::string out(static_cast<size_t>(count.size), '\0');
    record_out write{out.data(), 0, 0, nullptr};
    attacklog_put_deny(&write, &r);
    if (write.size != count.size)
        std::abort();
    if (kind != DENY_TEXT && out == "[masked]" && text.find("[masked]") == std::string::npos)
        std::abort(); // the walk did not cover the decoded text
    for (char c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            std::abort();
    // the match (at most 255 bytes here) and 64 bytes each side, escaped, and the marks
    if (kind != DENY_TEXT && out.size() > 4 * (255 + 128) + 6)
        std::abort();

    const std::string url = "/p?" + raw;
    for (uint8_t json : {0, 1}) {
        std::string shown[2];
        for (int scan : {0, 1}) {
            attacklog_url_scan(scan);
            record_out sized{nullptr, 0, json, nullptr};
            attacklog_put_url(&sized, url.data(), static_cast<int32_t>(url.size()));
            shown[scan].resize(static_cast<size_t>(sized.size));
            record_out line{shown[scan].data(), 0, json, nullptr};
            attacklog_put_url(&line, url.data(), static_cast<int32_t>(url.size()));
        }
        if (shown[0] != shown[1])
            std::abort();
    }
    attacklog_url_scan(-1);
    return 0;
}
