/*
 * Builds PDF documents in memory from a PdfSpec. make_pdf first prepares what needs C++ strings: a
 * content stream per page, the optional oversized first stream and the writer's option string. It
 * lends them to build_c through BuildInput, which makes the document under one fz_try and hands
 * back a buffer, or null with the message copied to the caller's array. make_pdf then copies the
 * bytes out, releases buffer and context, and turns a null into an exception.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/testing/pdf_builder.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quorv_ai_agent_vyn::mcp_os::testing {

namespace {

// A bare parenthesis or backslash could end or alter a PDF literal string, so each gets a
// backslash in front: "a(b)" becomes "a\(b\)".
std::string escape_pdf_string(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// No lines and no picture give an empty stream, hence a blank page. Text starts 72 points below
// the top edge: a height of 792 gives y = 720, and each T* moves down by the 14 points set with
// TL.
std::string page_content(const std::vector<std::string>& lines, float height, bool with_image)
{
    std::string content;
    // cm stretches the image's unit square to 256 by 256 points at (72, 200); q and Q confine that
    // matrix, so the text after it keeps page coordinates.
    if (with_image)
        content += "q 256 0 0 256 72 200 cm /Im1 Do Q\n";
    if (lines.empty())
        return content;
    content += "BT /F1 12 Tf 14 TL 72 " + std::to_string(static_cast<int>(height) - 72) + " Td\n";
    for (const auto& line : lines)
        content += "(" + escape_pdf_string(line) + ") Tj T*\n";
    content += "ET\n";
    return content;
}

// A zlib stream of `prefix` followed by `blanks` spaces, built from one
// deflated block of a MiB repeated: each block ends with a full flush, so
// the copies decode one after another; the checksum is combined to match.
std::string deflated_blanks(const std::string& prefix, std::uint64_t blanks)
{
    constexpr std::size_t BLOCK = std::size_t{1} << 20;
    const std::string spaces(BLOCK, ' ');
    z_stream z{};
    deflateInit(&z, 9);
    std::string out;
    std::string chunk(BLOCK, '\0');
    const auto pump = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        std::string produced;
        // A completely filled chunk may mean that more output is pending, so the loop runs until
        // some room is left over.
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            deflate(&z, flush);
            produced.append(chunk.data(), chunk.size() - z.avail_out);
        } while (z.avail_out == 0);
        return produced;
    };
    // The zlib header comes out here, once, and the flush clears the match history, so the block
    // made next holds no references back into the prefix and can be repeated.
    out += pump(prefix, Z_FULL_FLUSH);
    const std::string block = pump(spaces, Z_FULL_FLUSH);
    const std::uint64_t copies = blanks / BLOCK;
    // With 3 MiB of blanks, copies is 3: two blocks are added here and the third just before the
    // tail.
    for (std::uint64_t i = 1; i < copies; ++i)
        out += block;
    std::string tail = pump(std::string(), Z_FINISH);
    deflateEnd(&z);
    out += block;
    // deflate saw the prefix and one block, so its own checksum does not cover the repeats.
    // adler32_combine extends the sum by a block's length without reading the spaces again; the
    // result replaces the last four bytes, highest byte first.
    uLong sum = adler32(1, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
    const uLong block_sum = adler32(1, reinterpret_cast<const Bytef*>(spaces.data()), static_cast<uInt>(BLOCK));
    for (std::uint64_t i = 0; i < copies; ++i)
        sum = adler32_combine(sum, block_sum, static_cast<z_off_t>(BLOCK));
    // The tail is the final empty block and the four checksum bytes.
    for (int i = 0; i < 4; ++i)
        tail[tail.size() - 4 + static_cast<std::size_t>(i)] = static_cast<char>((sum >> (24 - 8 * i)) & 0xff);
    out += tail;
    return out;
}

// Holds borrowed pointers; what they point to must outlive the build_c call.
struct BuildInput {
    const PdfSpec* spec;
    const std::vector<std::string>* contents;
    const std::string* big_stream; // deflated, or empty
    const char* write_options;
};

// One fz_try over the whole build: only C handles inside it.
fz_buffer* build_c(fz_context* ctx, const BuildInput* in, char* error, std::size_t error_size)
{
    pdf_document* doc = nullptr;
    fz_font* font = nullptr;
    fz_buffer* out_buffer = nullptr;
    fz_output* out = nullptr;
    fz_pixmap* pixmap = nullptr;
    fz_image* image = nullptr;
    pdf_obj* font_ref = nullptr;
    pdf_obj* image_ref = nullptr;
    // fz_try is built on setjmp, and a local changed inside it may lose its value after a jump;
    // fz_var keeps these handles readable in the always and catch parts.
    fz_var(font_ref);
    fz_var(image_ref);
    fz_var(doc);
    fz_var(font);
    fz_var(out_buffer);
    fz_var(out);
    fz_var(pixmap);
    fz_var(image);
    fz_try(ctx)
    {
        doc = pdf_create_document(ctx);
        font = fz_new_base14_font(ctx, "Helvetica");
        font_ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
        if (in->spec->image_every > 0) {
            pixmap = fz_new_pixmap(ctx, fz_device_rgb(ctx), 256, 256, nullptr, 0);
            unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
            // A row is 256 * 3 = 768 bytes, so i / 768 is the row number and shifts the pattern by
            // one per row: row 0 starts 0, 7, 14 and row 1 starts 1, 8, 15.
            for (int i = 0; i < 256 * 256 * 3; ++i)
                samples[i] = static_cast<unsigned char>((i * 7 + i / 768) & 0xff);
            image = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
            image_ref = pdf_add_image(ctx, doc, image);
        }
        const fz_rect box = fz_make_rect(0, 0, in->spec->width, in->spec->height);
        for (std::size_t i = 0; i < in->contents->size(); ++i) {
            // Must agree with the same test in make_pdf, which decides whether the content draws
            // Im1: with image_every 2, indexes 1 and 3 (pages 2 and 4) get the picture in both.
            const bool with_image =
                in->spec->image_every > 0 && (i + 1) % static_cast<std::size_t>(in->spec->image_every) == 0;
            pdf_obj* resources = pdf_new_dict(ctx, doc, 2);
            pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
            pdf_dict_puts(ctx, fonts, "F1", font_ref);
            if (with_image) {
                pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
                pdf_dict_puts(ctx, xobjects, "Im1", image_ref);
            }
            const std::string& text = (*in->contents)[i];
            fz_buffer* contents = fz_new_buffer_from_copied_data(
                ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
            pdf_obj* page = pdf_add_page(ctx, doc, box, 0, resources, contents);
            fz_drop_buffer(ctx, contents);
            if (i == 0 && !in->big_stream->empty()) {
                fz_buffer* raw = fz_new_buffer_from_copied_data(
                    ctx, reinterpret_cast<const unsigned char*>(in->big_stream->data()), in->big_stream->size());
                pdf_obj* dict = pdf_new_dict(ctx, doc, 1);
                // The data is compressed already: the dictionary names the filter, and the final 1
                // passed to pdf_add_stream stores the bytes as they are.
                pdf_dict_put(ctx, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
                pdf_obj* stream = pdf_add_stream(ctx, doc, raw, dict, 1);
                pdf_dict_put(ctx, page, PDF_NAME(Contents), stream);
                pdf_drop_obj(ctx, stream);
                pdf_drop_obj(ctx, dict);
                fz_drop_buffer(ctx, raw);
            }
            pdf_insert_page(ctx, doc, -1, page);
            pdf_drop_obj(ctx, page);
            pdf_drop_obj(ctx, resources);
        }
        // Set after the pages are inserted, because each insertion updates Count itself.
        if (in->spec->claimed_count) {
            pdf_obj* pages = pdf_dict_getp(ctx, pdf_trailer(ctx, doc), "Root/Pages");
            pdf_dict_put_int(ctx, pages, PDF_NAME(Count), *in->spec->claimed_count);
        }
        pdf_write_options options;
        pdf_parse_write_options(ctx, &options, in->write_options);
        out_buffer = fz_new_buffer(ctx, 4096);
        out = fz_new_output_with_buffer(ctx, out_buffer);
        pdf_write_document(ctx, doc, out, &options);
        fz_close_output(ctx, out);
    }
    fz_always(ctx)
    {
        // Drop calls accept null, so this cleanup works whichever step failed. out_buffer is
        // absent because on success it belongs to the caller.
        fz_drop_output(ctx, out);
        pdf_drop_obj(ctx, image_ref);
        pdf_drop_obj(ctx, font_ref);
        fz_drop_image(ctx, image);
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx)
    {
        // Copied out now, since make_pdf drops the context that holds the message before it
        // throws.
        std::snprintf(error, error_size, "%s", fz_caught_message(ctx));
        fz_drop_buffer(ctx, out_buffer);
        return nullptr;
    }
    return out_buffer;
}

} // namespace

std::string make_pdf(const PdfSpec& spec)
{
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < spec.pages.size(); ++i) {
        const bool with_image = spec.image_every > 0 && (i + 1) % static_cast<std::size_t>(spec.image_every) == 0;
        contents.push_back(page_content(spec.pages[i], spec.height, with_image));
    }
    std::string big;
    // The first page's normal content becomes the prefix, so its text stays ahead of the blanks;
    // without pages the setting has no effect.
    if (spec.inflated_content_bytes && !contents.empty())
        big = deflated_blanks(contents.front(), *spec.inflated_content_bytes);
    std::string options;
    if (spec.user_password)
        options = "encrypt=aes-256,user-password=" + *spec.user_password + ",owner-password=owner-" +
                  *spec.user_password;
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr)
        throw std::runtime_error("cannot create MuPDF context");
    fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
    const BuildInput in{&spec, &contents, &big, options.c_str()};
    char error[512] = {};
    fz_buffer* buffer = build_c(ctx, &in, error, sizeof error);
    if (buffer == nullptr) {
        fz_drop_context(ctx);
        throw std::runtime_error(std::string("make_pdf: ") + error);
    }
    unsigned char* data = nullptr;
    const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    fz_drop_buffer(ctx, buffer);
    fz_drop_context(ctx);
    return bytes;
}

// A count of zero or less gives a spec without pages.
PdfSpec numbered_pages(int count)
{
    PdfSpec spec;
    for (int i = 1; i <= count; ++i)
        spec.pages.push_back({"Page " + std::to_string(i), "line two of " + std::to_string(i)});
    return spec;
}

} // namespace quorv_ai_agent_vyn::mcp_os::testing
