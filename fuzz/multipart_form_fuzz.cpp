// The multipart form reader of the upload route. The input's first line is
// the Content-Type field, the rest the body. Every field it gives back must
// view the body itself, and a file part must have a name.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/form_data.hpp"

namespace web = quorv_ai_agent_vyn::web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    const std::string_view content_type = input.substr(0, end);
    const std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // Multipart as the reader judges it: the media type before any parameter,
    // trimmed, in any case. (A urlencoded body's values are decoded copies,
    // not views of the body, whatever its parameters say.)
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    constexpr std::string_view MULTIPART = "multipart/form-data";
    const bool multipart = media.size() == MULTIPART.size() &&
                           std::equal(media.begin(), media.end(), MULTIPART.begin(), [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) == b;
                           });
    try {
        const web::FormData form = web::FormData::parse(content_type, body);
        if (form.fields().size() > web::MAX_FORM_PARTS)
            std::abort();
        for (const web::FormField& f : form.fields()) {
            const bool inside = f.value.empty() || (f.value.data() >= body.data() &&
                                                    f.value.data() + f.value.size() <= body.data() + body.size());
            if (multipart && !inside)
                std::abort();
            if (f.is_file() && f.filename->empty())
                std::abort();
        }
        (void)form.find("file");
    } catch (const web::FormParseError&) {
    }
    return 0;
}
