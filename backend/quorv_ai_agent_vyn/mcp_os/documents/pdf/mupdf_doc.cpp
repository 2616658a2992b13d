/*
 * Counts, reads and renders the pages of a document held in memory, using MuPDF's C interface.
 * Work is split in two layers: the C helpers keep each fz_try region to themselves and hand errors
 * back as a copied text, and the C++ code above them turns that text into a MupdfError once the
 * region has been left. Each reader function runs in a fresh Context, whose allocator counts bytes
 * against a cap and whose callbacks gather messages. Documents, pages and buffers all belong to
 * that Context and must be released before it goes.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/pdf/mupdf_doc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quorv_ai_agent_vyn::mcp_os::mupdf_doc {

// What the allocator counts and the sinks collect. Plain data: MuPDF's
// callbacks reach it from inside its own longjmp regions.
struct Context::State {
    fz_context* ctx = nullptr;
    std::size_t cap = 0;
    // Sum of the sizes MuPDF asked for, without the block headers. It never exceeds `cap`, which
    // lets the allocator compute `cap - used` without wrapping.
    std::size_t used = 0;
    std::size_t peak = 0;
    std::vector<std::string> warnings;
};

namespace {

// The error MuPDF caught, copied out of its context before the jump's
// frame is left.
struct CaughtError {
    char text[512];
};

// Room in front of each block for its size, which counting_free and counting_realloc read back. It
// is at least the strictest alignment, so the pointer handed out stays aligned as malloc's was:
// with an alignment of 16 and an 8-byte size_t, the header is 16 bytes, not 8.
constexpr std::size_t BLOCK_HEADER = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                       : sizeof(std::size_t);

void* counting_malloc(void* user, std::size_t size)
{
    auto* s = static_cast<Context::State*>(user);
    // Written as a subtraction because `used + size` could overflow. With a cap of 100 and 90 in
    // use, a request for 11 fails and one for 10 passes. The second test protects the header
    // addition below. MuPDF treats a null return as out of memory and raises its own error.
    if (size > s->cap - s->used || size > SIZE_MAX - BLOCK_HEADER)
        return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + BLOCK_HEADER));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    s->used += size;
    s->peak = std::max(s->peak, s->used);
    return block + BLOCK_HEADER;
}

void counting_free(void* user, void* ptr)
{
    if (ptr == nullptr)
        return;
    auto* s = static_cast<Context::State*>(user);
    unsigned char* block = static_cast<unsigned char*>(ptr) - BLOCK_HEADER;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    s->used -= size;
    std::free(block);
}

// Follows the realloc contract: a null `old` allocates, a zero size frees, and a failure returns
// null with the old block and the counts untouched.
void* counting_realloc(void* user, void* old, std::size_t size)
{
    if (old == nullptr)
        return counting_malloc(user, size);
    if (size == 0) {
        counting_free(user, old);
        return nullptr;
    }
    auto* s = static_cast<Context::State*>(user);
    unsigned char* block = static_cast<unsigned char*>(old) - BLOCK_HEADER;
    std::size_t old_size = 0;
    std::memcpy(&old_size, block, sizeof old_size);
    // Only growth is checked, and only the difference counts: with a cap of 100 and 80 in use, a
    // 30-byte block may grow to 50 but not to 51.
    if (size > old_size && (size - old_size > s->cap - s->used || size > SIZE_MAX - BLOCK_HEADER))
        return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + BLOCK_HEADER));
    if (grown == nullptr)
        return nullptr;
    std::memcpy(grown, &size, sizeof size);
    // The old size is taken off first; it is already part of `used`, so the subtraction cannot go
    // below zero.
    s->used = s->used - old_size + size;
    s->peak = std::max(s->peak, s->used);
    return grown + BLOCK_HEADER;
}

// Receives MuPDF's warnings and errors alike, in one list. Messages past MAX_WARNINGS are dropped,
// so a document that provokes them without end cannot make the list grow with it.
void collect_message(void* user, const char* message)
{
    auto* s = static_cast<Context::State*>(user);
    if (s->warnings.size() < MAX_WARNINGS)
        s->warnings.emplace_back(message != nullptr ? message : "");
}

// Call only inside fz_catch: the message lives in the context and a later error replaces it. Text
// beyond 511 characters is cut, and the result is always terminated.
void copy_caught(fz_context* ctx, CaughtError* error)
{
    const char* message = fz_caught_message(ctx);
    std::snprintf(error->text, sizeof error->text, "%s", message != nullptr ? message : "unknown error");
}

// For use after a C helper has returned. A C++ exception thrown out of an fz_try body would skip
// the macros that unwind MuPDF's own error stack.
[[noreturn]] void throw_caught(const CaughtError& error)
{
    throw MupdfError(error.text);
}

// --- The fz_try regions: C data only ----------------------------------------------------

bool register_handlers(fz_context* ctx, CaughtError* error)
{
    fz_try(ctx) { fz_register_document_handlers(ctx); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return false;
    }
    return true;
}

fz_document* open_c(fz_context* ctx, const unsigned char* data, std::size_t size, const char* type,
                    CaughtError* error)
{
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    // fz_try is built on setjmp, so locals changed inside it may hold stale values after an error
    // jump unless fz_var marks them. Without this, the clean-up could miss the stream. The other
    // helpers that clean up do the same.
    fz_var(stream);
    fz_var(doc);
    fz_try(ctx)
    {
        stream = fz_open_memory(ctx, data, size);
        doc = fz_open_document_with_stream(ctx, type, stream);
    }
    // The document keeps its own reference to the stream, so ours is dropped on success too. The
    // stream reads `data` in place, so the caller's bytes must outlive the document.
    fz_always(ctx) { fz_drop_stream(ctx, stream); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return nullptr;
    }
    return doc;
}

// Returns -1 for an error, which no real answer uses; count_pages_c does the same. The C++ callers
// test for a negative value before using the result.
int needs_password_c(fz_context* ctx, fz_document* doc, CaughtError* error)
{
    int needs = 0;
    fz_try(ctx) { needs = fz_needs_password(ctx, doc); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return -1;
    }
    return needs;
}

int count_pages_c(fz_context* ctx, fz_document* doc, CaughtError* error)
{
    int count = 0;
    fz_try(ctx) { count = fz_count_pages(ctx, doc); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return -1;
    }
    return count;
}

fz_page* load_page_c(fz_context* ctx, fz_document* doc, int index, CaughtError* error)
{
    fz_page* page = nullptr;
    fz_try(ctx) { page = fz_load_page(ctx, doc, index); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return nullptr;
    }
    return page;
}

// The number of the object of the field a widget shows: the widget's own
// when it names the field, else the nearest parent's that does (the widgets
// of a radio group, or of a field shown in several places, are kids of one
// field). 0 for a field that is no numbered object.
int field_number(fz_context* ctx, pdf_obj* widget)
{
    pdf_obj* obj = widget;
    // The depth limit ends the walk on a damaged file whose Parent links form a loop. If no name
    // turns up within 32 steps, the widget's own number is used.
    for (int depth = 0; obj != nullptr && depth < 32; ++depth) {
        if (pdf_dict_get(ctx, obj, PDF_NAME(T)) != nullptr)
            return pdf_to_num(ctx, obj);
        obj = pdf_dict_get(ctx, obj, PDF_NAME(Parent));
    }
    return pdf_to_num(ctx, widget);
}

// True when `number` is already in `table` (open addressing, 0 empty, a
// power of two at least twice the entries long); otherwise adds it. A field
// that is no numbered object is never a repeat.
bool seen_before(int* table, std::size_t size, int number)
{
    if (number <= 0)
        return false;
    // The mask replaces a modulo, which is why the size must be a power of two. In a table of 16,
    // numbers 1 and 17 both start at slot 1, so the second to arrive moves on to slot 2.
    std::size_t at = (static_cast<std::size_t>(number) * 2654435761U) & (size - 1);
    // Ends because the table is at most half full, so an empty slot is always reached.
    while (table[at] != 0) {
        if (table[at] == number)
            return true;
        at = (at + 1) & (size - 1);
    }
    table[at] = number;
    return false;
}

// A filled form's values, which the page's text need not show (a viewer
// draws them from the field when the form asks it to): after the text, a
// line "form fields:" and one "name: value" line per field that holds a
// value, each field once however many widgets show it, wherever they sit
// among the page's other widgets. Push buttons and signatures hold none.
// The list is set off from the text by one blank line. Called inside the
// caller's fz_try, C objects only; what it allocates it frees on its own
// way out, the error passed on. `out` writes to `text`.
void append_form_fields(fz_context* ctx, fz_page* page, fz_buffer* text, fz_output* out)
{
    pdf_page* pdf = pdf_page_from_fz_page(ctx, page);
    if (pdf == nullptr)
        return;
    // Counted in a first pass because the table of printed fields never grows and has to fit them
    // all.
    std::size_t widgets = 0;
    for (pdf_annot* widget = pdf_first_widget(ctx, pdf); widget != nullptr; widget = pdf_next_widget(ctx, widget))
        ++widgets;
    if (widgets == 0)
        return;
    std::size_t size = 16;
    // Keeps the table a power of two and at least twice the widget count: 8 widgets fit in 16
    // slots, 9 need 32.
    while (size < 2 * widgets)
        size *= 2;
    int* printed = nullptr;
    char* name = nullptr;
    fz_var(printed);
    fz_var(name);
    fz_try(ctx)
    {
        printed = static_cast<int*>(fz_calloc(ctx, size, sizeof(int)));
        // Brings `text` up to date with what went through `out`, since the test below looks at its
        // last bytes. `data` is only read before the first write, as writing may move the buffer's
        // storage.
        fz_flush_output(ctx, out);
        unsigned char* data = nullptr;
        const std::size_t length = fz_buffer_storage(ctx, text, &data);
        // Counts at most two trailing newlines to choose how many the header must add. Text ending
        // in "abc\n" gives 1, so the header brings one more and a single blank line results.
        std::size_t newlines = 0;
        while (newlines < length && newlines < 2 && data[length - 1 - newlines] == '\n')
            ++newlines;
        // A page without text starts with the list.
        const char* header = length == 0 || newlines == 2 ? "form fields:\n"
                             : newlines == 1              ? "\nform fields:\n"
                                                          : "\n\nform fields:\n";
        // The header is printed together with the first field line, so a page whose fields are all
        // empty or skipped gets no list at all.
        bool any = false;
        for (pdf_annot* widget = pdf_first_widget(ctx, pdf); widget != nullptr;
             widget = pdf_next_widget(ctx, widget)) {
            const enum pdf_widget_type type = pdf_widget_type(ctx, widget);
            if (type == PDF_WIDGET_TYPE_BUTTON || type == PDF_WIDGET_TYPE_SIGNATURE ||
                type == PDF_WIDGET_TYPE_UNKNOWN)
                continue;
            pdf_obj* field = pdf_annot_obj(ctx, widget);
            const char* value = pdf_field_value(ctx, field);
            if (value == nullptr || *value == '\0')
                continue;
            // An unticked box or radio button has the value "Off", which counts as holding no
            // value here.
            if ((type == PDF_WIDGET_TYPE_CHECKBOX || type == PDF_WIDGET_TYPE_RADIOBUTTON) &&
                std::strcmp(value, "Off") == 0)
                continue;
            // Asked only after the value tests, because asking also marks the field as printed. A
            // widget that was skipped for lack of a value thus leaves its field open for another
            // widget that shows one.
            if (seen_before(printed, size, field_number(ctx, field)))
                continue;
            name = pdf_field_name(ctx, field);
            if (name != nullptr)
                fz_write_printf(ctx, out, "%s%s: %s\n", any ? "" : header, name, value);
            any = any || name != nullptr;
            fz_free(ctx, name);
            // Cleared at once, or an error on the next widget would make the fz_always block free
            // the same name twice.
            name = nullptr;
        }
    }
    fz_always(ctx)
    {
        fz_free(ctx, name);
        fz_free(ctx, printed);
    }
    // Passes the error to the fz_try in page_text_c, which frees the output, the text page and the
    // buffer.
    fz_catch(ctx) { fz_rethrow(ctx); }
}

// Returns the page's text, with any form fields after it, in a buffer the caller must drop; null
// means failure, with the reason in `error`.
fz_buffer* page_text_c(fz_context* ctx, fz_page* page, CaughtError* error)
{
    fz_stext_page* text = nullptr;
    fz_buffer* buffer = nullptr;
    fz_output* out = nullptr;
    fz_var(text);
    fz_var(buffer);
    fz_var(out);
    fz_try(ctx)
    {
        fz_stext_options options;
        std::memset(&options, 0, sizeof options);
        text = fz_new_stext_page_from_page(ctx, page, &options);
        buffer = fz_new_buffer(ctx, 4096);
        out = fz_new_output_with_buffer(ctx, buffer);
        fz_print_stext_page_as_text(ctx, out, text);
        append_form_fields(ctx, page, buffer, out);
        // Closing finishes the output and can raise an error, so it belongs inside the fz_try;
        // dropping the output afterwards only releases it.
        fz_close_output(ctx, out);
    }
    fz_always(ctx)
    {
        fz_drop_output(ctx, out);
        fz_drop_stext_page(ctx, text);
    }
    fz_catch(ctx)
    {
        // Dropped here and not in fz_always, because on success the buffer is the result.
        fz_drop_buffer(ctx, buffer);
        copy_caught(ctx, error);
        return nullptr;
    }
    return buffer;
}

bool bound_page_c(fz_context* ctx, fz_page* page, fz_rect* bounds, CaughtError* error)
{
    fz_try(ctx) { *bounds = fz_bound_page(ctx, page); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return false;
    }
    return true;
}

fz_buffer* render_png_c(fz_context* ctx, fz_page* page, float scale, CaughtError* error)
{
    fz_pixmap* pixmap = nullptr;
    fz_buffer* png = nullptr;
    fz_var(pixmap);
    fz_var(png);
    fz_try(ctx)
    {
        // The final 0 asks for no alpha channel, so the page is drawn on opaque white.
        pixmap = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
        png = fz_new_buffer_from_pixmap_as_png(ctx, pixmap, fz_default_color_params);
    }
    fz_always(ctx) { fz_drop_pixmap(ctx, pixmap); }
    fz_catch(ctx)
    {
        copy_caught(ctx, error);
        return nullptr;
    }
    return png;
}

// --- RAII over the C handles --------------------------------------------------------------

struct PageHandle {
    fz_context* ctx;
    fz_page* page;
    ~PageHandle() { fz_drop_page(ctx, page); }
};

struct BufferHandle {
    fz_context* ctx;
    fz_buffer* buffer;
    ~BufferHandle() { fz_drop_buffer(ctx, buffer); }
    // Copies the bytes out, so the string stays valid after the buffer is dropped. The length is
    // passed along because PNG data contains zero bytes.
    [[nodiscard]] std::string bytes() const
    {
        unsigned char* data = nullptr;
        const std::size_t size = fz_buffer_storage(ctx, buffer, &data);
        return {reinterpret_cast<const char*>(data), size};
    }
};

fz_context* context_of(Context& context) noexcept
{
    return context.state().ctx;
}

PageHandle load_page(Context& context, void* doc, std::int64_t index)
{
    CaughtError error{};
    // Checked before the cast to int, which could otherwise turn a huge index into a valid one.
    // `index` counts from 0; whether the page exists is left to MuPDF.
    if (index < 0 || index > INT32_MAX)
        throw MupdfError("page number out of range");
    fz_page* page = load_page_c(context_of(context), static_cast<fz_document*>(doc), static_cast<int>(index), &error);
    if (page == nullptr)
        throw_caught(error);
    return PageHandle{context_of(context), page};
}

void copy_warnings(const Context& context, std::vector<std::string>* warnings)
{
    if (warnings != nullptr)
        warnings->insert(warnings->end(), context.warnings().begin(), context.warnings().end());
}

// Runs `work` with a fresh Context and hands MuPDF's warnings over, also
// when the work fails.
template <class Work>
auto with_context(std::vector<std::string>* warnings, Work&& work)
{
    // Lives outside the try so that its warnings can still be read in the handler. `work` must
    // keep its Document local and return plain values, since the Context is gone when the caller
    // gets the result.
    Context context;
    try {
        auto result = work(context);
        copy_warnings(context, warnings);
        return result;
    } catch (...) {
        copy_warnings(context, warnings);
        throw;
    }
}

} // namespace

// --- Context and Document -----------------------------------------------------------------

Context::Context(std::size_t memory_cap) : state_(std::make_unique<State>())
{
    state_->cap = memory_cap;
    // The callbacks keep this State pointer for the context's whole life; the State is on the
    // heap, so its address holds. No locks are passed to fz_new_context, so a context must stay on
    // one thread at a time.
    fz_alloc_context alloc{state_.get(), counting_malloc, counting_realloc, counting_free};
    state_->ctx = fz_new_context(&alloc, nullptr, FZ_STORE_DEFAULT);
    if (state_->ctx == nullptr)
        throw MupdfError("cannot create MuPDF context");
    fz_set_warning_callback(state_->ctx, collect_message, state_.get());
    fz_set_error_callback(state_->ctx, collect_message, state_.get());
    CaughtError error{};
    if (!register_handlers(state_->ctx, &error)) {
        // The destructor does not run when a constructor throws, so the context has to be dropped
        // by hand.
        fz_drop_context(state_->ctx);
        throw_caught(error);
    }
}

Context::~Context()
{
    // This still frees blocks through counting_free, which needs the State; as a member, `state_`
    // is destroyed only after this body.
    fz_drop_context(state_->ctx);
}

const std::vector<std::string>& Context::warnings() const noexcept
{
    return state_->warnings;
}

std::size_t Context::peak_bytes() const noexcept
{
    return state_->peak;
}

// `type` picks MuPDF's handler, "pdf" or "svg" in this code. Both `context` and the bytes behind
// `data` must outlive the returned Document.
Document Document::open(Context& context, std::string_view data, const char* type)
{
    CaughtError error{};
    fz_document* doc = open_c(context_of(context), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                              type, &error);
    if (doc == nullptr)
        throw_caught(error);
    return Document(context, doc);
}

Document::~Document()
{
    if (doc_ != nullptr)
        fz_drop_document(context_of(*context_), static_cast<fz_document*>(doc_));
}

// The source is left with a null handle, so only one of the two drops the document.
Document::Document(Document&& other) noexcept : context_(other.context_), doc_(std::exchange(other.doc_, nullptr)) {}

bool Document::needs_password()
{
    CaughtError error{};
    const int needs = needs_password_c(context_of(*context_), static_cast<fz_document*>(doc_), &error);
    if (needs < 0)
        throw_caught(error);
    return needs != 0;
}

std::int64_t Document::page_count()
{
    CaughtError error{};
    const int count = count_pages_c(context_of(*context_), static_cast<fz_document*>(doc_), &error);
    if (count < 0)
        throw_caught(error);
    return count;
}

std::string Document::page_text(std::int64_t index)
{
    const PageHandle page = load_page(*context_, doc_, index);
    CaughtError error{};
    fz_buffer* buffer = page_text_c(page.ctx, page.page, &error);
    if (buffer == nullptr)
        throw_caught(error);
    const BufferHandle text{page.ctx, buffer};
    return text.bytes();
}

std::string Document::render_png(std::int64_t index, float scale)
{
    const PageHandle page = load_page(*context_, doc_, index);
    CaughtError error{};
    fz_rect bounds;
    if (!bound_page_c(page.ctx, page.page, &bounds, &error))
        throw_caught(error);
    // The page's bounds are in points, 72 to the inch, so the size in pixels is known, and the
    // scale lowered if needed, before any pixmap is allocated.
    const float fitted = bounded_scale(bounds.x0, bounds.y0, bounds.x1, bounds.y1, scale);
    fz_buffer* png = render_png_c(page.ctx, page.page, fitted, &error);
    if (png == nullptr)
        throw_caught(error);
    const BufferHandle bytes{page.ctx, png};
    return bytes.bytes();
}

// Returns `scale` itself when the page fits in MAX_RASTER_PIXELS, else a smaller one. The pixel
// count uses the same kind of outward rounding as a pixmap's box: a 612 x 792 page at scale 2
// gives 1224 x 1584, or 1,938,816 pixels. It is a double, since the product of two int sides can
// exceed an int.
float bounded_scale(float x0, float y0, float x1, float y1, float scale) noexcept
{
    const auto pixels = [&](float s) {
        const fz_irect box = fz_round_rect(fz_transform_rect(fz_make_rect(x0, y0, x1, y1), fz_scale(s, s)));
        const double w = std::max(0, box.x1 - box.x0);
        const double h = std::max(0, box.y1 - box.y0);
        return w * h;
    };
    const double at_scale = pixels(scale);
    if (!(at_scale > static_cast<double>(MAX_RASTER_PIXELS)))
        return scale;
    // Scaling both sides by k scales the area by k squared; the outward
    // rounding adds up to a pixel per side, so step down until it fits.
    float fitted = scale * static_cast<float>(std::sqrt(static_cast<double>(MAX_RASTER_PIXELS) / at_scale));
    // Each step takes about 0.2% off the area; the 64 steps together lower the scale by about 6%
    // at most.
    for (int i = 0; i < 64 && pixels(fitted) > static_cast<double>(MAX_RASTER_PIXELS); ++i)
        fitted *= 0.999f;
    return fitted;
}

// --- The readers' work --------------------------------------------------------------------

Document open_pdf(Context& context, std::string_view data)
{
    // Tested before the header, which empty data would also fail, so that the caller gets the
    // reason "empty".
    if (data.empty())
        throw PDFExtractError("empty", "PDF file is empty");
    if (!data.starts_with("%PDF-"))
        throw PDFExtractError("corrupted", "File is not a valid PDF (missing %PDF- header)");
    // Sorts MuPDF's message into a reason by looking for "password" or "encrypted" in any letter
    // case; other texts count as "corrupted" and are quoted.
    const auto refused = [](const std::string& text) -> PDFExtractError {
        std::string lower = text;
        for (char& c : lower)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower.find("password") != std::string::npos || lower.find("encrypted") != std::string::npos)
            return {"password_protected", "PDF is password-protected"};
        return {"corrupted", "Failed to open PDF: " + text};
    };
    try {
        Document doc = Document::open(context, data, "pdf");
        // This interface opens an encrypted file and only reports that it
        // needs a password; the document is closed before the refusal.
        if (doc.needs_password())
            throw PDFExtractError("password_protected", "PDF is password-protected");
        return doc;
    } catch (const MupdfError& e) {
        // Covers errors from both opening and the password query. Errors from later steps, such as
        // loading a page, stay MupdfError.
        throw refused(e.what());
    }
}

std::int64_t pdf_page_count(std::string_view data, std::vector<std::string>* warnings)
{
    return with_context(warnings, [&](Context& context) {
        Document doc = open_pdf(context, data);
        return doc.page_count();
    });
}

std::vector<std::pair<std::int64_t, std::string>> extract_pdf_pages_text(std::string_view data,
                                                                          std::int64_t first_page,
                                                                          std::int64_t last_page,
                                                                          std::vector<std::string>* warnings)
{
    return with_context(warnings, [&](Context& context) {
        Document doc = open_pdf(context, data);
        const std::int64_t n = doc.page_count();
        const std::int64_t start = std::max<std::int64_t>(1, first_page);
        const std::int64_t end = std::min(n, last_page);
        // In a 10-page file, pages 0-3 become 1-3 and 8-20 become 8-10, while a start of 11 is
        // refused. A last page before the start gives an empty list, not an error.
        if (start > n)
            throw PDFExtractError("range", "Start page " + std::to_string(first_page) + " past end (" +
                                               std::to_string(n) + " pages)");
        std::vector<std::pair<std::int64_t, std::string>> pages;
        for (std::int64_t p = start; p <= end; ++p)
            pages.emplace_back(p, doc.page_text(p - 1));
        return pages;
    });
}

std::vector<std::pair<std::int64_t, std::string>> render_pdf_pages(std::string_view data, std::int64_t first_page,
                                                                    std::int64_t last_page, double dpi,
                                                                    std::vector<std::string>* warnings)
{
    return with_context(warnings, [&](Context& context) {
        Document doc = open_pdf(context, data);
        const std::int64_t n = doc.page_count();
        if (n <= 0)
            throw VisionReadError("PDF has no pages", "empty");
        const std::int64_t first = std::max<std::int64_t>(1, first_page);
        const std::int64_t last = std::min(n, last_page);
        // Stricter than the text reader: an empty range is an error here. The message shows the
        // clamped numbers, so asking a 10-page file for 12-15 reports "12-10".
        if (first > last)
            throw VisionReadError("invalid page range " + std::to_string(first) + "-" + std::to_string(last),
                                  "range");
        // Scale 1 is 72 dpi, so 144 dpi gives 2.0. render_png may lower it for a large page.
        const auto scale = static_cast<float>(dpi / 72.0);
        std::vector<std::pair<std::int64_t, std::string>> pages;
        for (std::int64_t p = first; p <= last; ++p)
            pages.emplace_back(p, doc.render_png(p - 1, scale));
        return pages;
    });
}

std::string rasterize_svg(std::string_view data, std::vector<std::string>* warnings)
{
    return with_context(warnings, [&](Context& context) {
        Document doc = Document::open(context, data, "svg");
        // Draws the first page at one pixel per point, still under the pixel limit. Failures stay
        // MupdfError, since the PDF checks in open_pdf are not involved.
        return doc.render_png(0, 1.0f);
    });
}

} // namespace quorv_ai_agent_vyn::mcp_os::mupdf_doc
