// Item types and the reader of buffer format strings (struct syntax with the
// buffer-protocol extensions: 'Z' complex, 'T{...}' structs, ':name:' fields,
// '(...)' item arrays).
#include <climits>
#include <cstring>

#include "kavri/runtime/buffer.h"

// '<' is read as standard mode and '>' and '!' are refused outright, which is right only when
// native byte order is little-endian.
static_assert(PY_LITTLE_ENDIAN, "the format reader assumes a little-endian target");

namespace kavri {

// Each item type gives the name printed in mismatch errors, a byte size and a kind; a format
// string is checked against exactly one of these.
const ItemType kFloatItem = {"float", 4, ItemKind::kReal};
const ItemType kFloatComplexItem = {"float complex", 8, ItemKind::kComplex};
const ItemType kDelayItem = {"_PlaneWave2D", 8, ItemKind::kObject};

// Two item types agree when they are the same object, when either is a char item and only the
// sizes match (a 1-byte char equals a 1-byte unsigned int), or when both size and kind match.
bool equivalent_items(const ItemType& a, const ItemType& b) {
    if (&a == &b) return true;
    // A char item on either side makes kind irrelevant, so the test is symmetric.
    if (a.kind == ItemKind::kChar || b.kind == ItemKind::kChar) return a.size == b.size;
    return a.size == b.size && a.kind == b.kind;
}

namespace {

// One row per format code. The reader takes native size under '@' and '^', native alignment only
// under '@', and the standard size only under '='.
struct Code {
    char code;
    const char* desc;
    const char* complex_desc;  // null when 'Z' cannot precede it
    ItemKind kind;
    Py_ssize_t native_size;
    Py_ssize_t native_align;
    Py_ssize_t standard_size;  // -1: none
};

#define KAVRI_NATIVE(T) static_cast<Py_ssize_t>(sizeof(T)), static_cast<Py_ssize_t>(alignof(T))

// 'x', 'Z', 'T', '(' and ':' have no rows and are handled by the reader itself; 's' and 'p' are
// one byte in every mode.
const Code kCodes[] = {
    {'?', "'bool'", nullptr, ItemKind::kUnsignedInt, KAVRI_NATIVE(bool), 1},
    {'c', "'char'", nullptr, ItemKind::kChar, KAVRI_NATIVE(char), 1},
    {'b', "'signed char'", nullptr, ItemKind::kSignedInt, KAVRI_NATIVE(signed char), 1},
    {'B', "'unsigned char'", nullptr, ItemKind::kUnsignedInt, KAVRI_NATIVE(unsigned char), 1},
    {'h', "'short'", nullptr, ItemKind::kSignedInt, KAVRI_NATIVE(short), 2},
    {'H', "'unsigned short'", nullptr, ItemKind::kUnsignedInt, KAVRI_NATIVE(unsigned short), 2},
    {'i', "'int'", nullptr, ItemKind::kSignedInt, KAVRI_NATIVE(int), 4},
    {'I', "'unsigned int'", nullptr, ItemKind::kUnsignedInt, KAVRI_NATIVE(unsigned int), 4},
    {'l', "'long'", nullptr, ItemKind::kSignedInt, KAVRI_NATIVE(long), 4},
    {'L', "'unsigned long'", nullptr, ItemKind::kUnsignedInt, KAVRI_NATIVE(unsigned long), 4},
    {'q', "'long long'", nullptr, ItemKind::kSignedInt, KAVRI_NATIVE(long long), 8},
    {'Q', "'unsigned long long'", nullptr, ItemKind::kUnsignedInt,
     KAVRI_NATIVE(unsigned long long), 8},
    {'f', "'float'", "'complex float'", ItemKind::kReal, KAVRI_NATIVE(float), 4},
    {'d', "'double'", "'complex double'", ItemKind::kReal, KAVRI_NATIVE(double), 8},
    {'g', "'long double'", "'complex long double'", ItemKind::kReal, KAVRI_NATIVE(long double),
     -1},
    {'O', "Python object", nullptr, ItemKind::kObject, KAVRI_NATIVE(PyObject*),
     static_cast<Py_ssize_t>(sizeof(PyObject*))},
    {'s', "a string", nullptr, ItemKind::kChar, 1, 1, 1},
    {'p', "a string", nullptr, ItemKind::kChar, 1, 1, 1},
};

#undef KAVRI_NATIVE

// Linear scan of the table; a null result means the character is not an item code, which every
// caller turns into an error.
const Code* find_code(char c) {
    for (const Code& code : kCodes) {
        if (code.code == c) return &code;
    }
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int fail(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return -1;
}

// The character is widened through unsigned char so bytes above 127 are passed to %c as
// non-negative values.
int fail_char(const char* format, char c) {
    PyErr_Format(PyExc_ValueError, format, static_cast<int>(static_cast<unsigned char>(c)));
    return -1;
}

int fail_unknown(char c) {
    return fail_char("Does not understand character buffer dtype format string ('%c')", c);
}

int fail_too_large() { return fail("Number too large in buffer dtype format string"); }

// Reads a format string against one expected item. Neighbouring items of the
// same code, complex flag and mode form one run; a run is judged when another
// run, a pad, a group mark or the end is met. The reader walks the text once
// and never reads past `end_`.
class Reader {
public:
    // The text and the item are held by pointer and reference, so both must outlive the reader;
    // end_ is fixed once by strlen.
    Reader(const char* text, const ItemType& item)
        : p_(text), end_(text + std::strlen(text)), item_(item) {}

    // Dispatches on one character at a time and helpers advance p_ themselves. Example: "=2xf"
    // sets standard mode, reads count 2, pads two bytes, and the float run judged at the end fails
    // because its offset is 2.
    int run() {
        // Frame 0 is the whole text: one pass, never dry.
        frames_[0] = Frame{1, false, false, 0};
        while (p_ < end_) {
            const char c = *p_;
            switch (c) {
                case ' ':
                case '\r':
                case '\n':
                    ++p_;
                    break;
                case '@':
                case '^':
                case '=':
                    mode_ = c;
                    ++p_;
                    break;
                case '<':  // the target is little-endian
                    mode_ = '=';
                    ++p_;
                    break;
                case '>':
                case '!':
                    return fail("Big-endian buffer not supported on little-endian compiler");
                case ':':
                    if (skip_name() < 0) return -1;
                    break;
                case 'x':
                    if (pad() < 0) return -1;
                    break;
                case 'T':
                    if (open_struct() < 0) return -1;
                    break;
                case '}':
                    if (close_struct() < 0) return -1;
                    break;
                case '(':
                    if (item_array() < 0) return -1;
                    break;
                case 'Z': {
                    // 'Z' must be followed by a code with a complex form (only 'f', 'd' and 'g');
                    // both characters are consumed and the run is marked complex.
                    const Code* code = p_ + 1 < end_ ? find_code(p_[1]) : nullptr;
                    if (!code || !code->complex_desc) {
                        return fail_char("Unexpected format string character: '%c'", 'Z');
                    }
                    p_ += 2;
                    if (add_item(code, true) < 0) return -1;
                    break;
                }
                default:
                    if (is_digit(c)) {
                        // A count waits in count_ until the next item, pad, struct or array takes
                        // it; a second digit run before that replaces it.
                        if (read_number(&count_) < 0) return -1;
                        break;
                    }
                    const Code* code = find_code(c);
                    if (!code) return fail_unknown(c);
                    ++p_;
                    if (add_item(code, false) < 0) return -1;
                    break;
            }
        }
        // The final run is still pending when the text ends and is judged here, before the
        // unclosed-struct check.
        if (settle() < 0) return -1;
        if (depth_ > 0) return fail("Unexpected end of format string, expected '}'");
        // Nothing matched: an empty string, or one holding only pads, reports that the expected
        // item was wanted but the text ended.
        if (!matched_) return mismatch("'", item_.name, "'", "end");
        return 0;
    }

private:
    // One level of "T{...}"; frame 0 is the whole text.
    struct Frame {
        // Zero makes the frame dry.
        Py_ssize_t repeat;
        bool dry;          // repeated zero times: read, not counted
        // Whether the item was matched before this struct opened, so close_struct can tell if the
        // match lies inside it.
        bool matched_at_open;
        Py_ssize_t pad;    // pad bytes of one pass over the contents
    };
    // frames_ has this many slots and frame 0 takes one, so at most kMaxDepth - 1 structs can be
    // nested.
    static constexpr int kMaxDepth = 64;

    // A pending stretch of same-coded items; offset is the pad byte total before its first item.
    struct Run {
        const Code* code;
        bool complex;
        char mode;
        Py_ssize_t count;
        Py_ssize_t offset;
    };

    bool dry() const { return frames_[depth_].dry; }

    // Consumes the pending count and resets it to 1, so a count applies to the next token only.
    Py_ssize_t take_count() {
        const Py_ssize_t n = count_;
        count_ = 1;
        return n;
    }

    // The value is checked after each digit, so anything above INT_MAX fails before it can grow
    // further; no digits yields 0.
    int read_number(Py_ssize_t* out) {
        Py_ssize_t n = 0;
        while (p_ < end_ && is_digit(*p_)) {
            n = n * 10 + (*p_ - '0');
            if (n > INT_MAX) return fail_too_large();
            ++p_;
        }
        *out = n;
        return 0;
    }

    int skip_name() {
        // p_ is on the opening ':'; the name is skipped unread up to the next ':'. A lone ':' at
        // the end of text searches zero bytes and fails.
        const char* close = static_cast<const char*>(std::memchr(p_ + 1, ':', end_ - (p_ + 1)));
        if (!close) return fail("Unexpected end of format string, expected ':'");
        p_ = close + 1;
        return 0;
    }

    static const char* describe(const Run& r) {
        return r.complex ? r.code->complex_desc : r.code->desc;
    }

    // q1 and q2 quote the expected text; further_item passes empty quotes so "end" prints bare.
    int mismatch(const char* q1, const char* expected, const char* q2, const char* got) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", q1,
                     expected, q2, got);
        return -1;
    }

    int further_item(const char* got) { return mismatch("", "end", "", got); }

    // The count is taken even in a dry frame so it cannot leak onto later tokens. 's' never
    // merges, so "ss" is two runs of one, while "ff" is one run of two.
    int add_item(const Code* code, bool complex) {
        const Py_ssize_t n = take_count();
        if (dry()) return 0;
        if (have_run_ && run_.code == code && run_.complex == complex && run_.mode == mode_ &&
            code->code != 's') {
            if (run_.count > PY_SSIZE_T_MAX - n) return fail_too_large();
            run_.count += n;
            return 0;
        }
        if (settle() < 0) return -1;
        run_ = Run{code, complex, mode_, n, offset_};
        have_run_ = true;
        return 0;
    }

    // Judges the pending run against the expected item.
    int settle() {
        // Checks in order: a second item, wrong kind or size, non-zero offset, count other than
        // one. Example: "2f" against a 4-byte real item passes kind, size and offset, then fails
        // as a further item.
        if (!have_run_) return 0;
        have_run_ = false;
        const bool standard = run_.mode == '=';
        Py_ssize_t size = standard ? run_.code->standard_size : run_.code->native_size;
        if (size < 0) {
            // Only 'g' has no standard size, so only "=g" or "<g" reaches this.
            return fail("Python does not define a standard format string size for long double "
                        "('g')..");
        }
        if (run_.complex) size *= 2;
        const char* got = describe(run_);
        // Once matched, any later run, whatever its type, is an extra item.
        if (matched_) return further_item(got);
        const ItemKind kind = run_.complex ? ItemKind::kComplex : run_.code->kind;
        if (kind != item_.kind || size != item_.size) return mismatch("'", item_.name, "'", got);
        // Offsets grow only through pads, since every item besides the single match is an error,
        // so this is the pad before the item. Under '@' it is first rounded up: offset 1 with
        // align 4 gives (1+3)/4*4 = 4.
        Py_ssize_t offset = run_.offset;
        if (run_.mode == '@') {
            const Py_ssize_t align = run_.code->native_align;
            offset = (offset + align - 1) / align * align;
        }
        if (offset != 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                         offset, static_cast<Py_ssize_t>(0));
            return -1;
        }
        // Both "2f" and "0f" end here.
        if (run_.count != 1) return further_item(got);
        matched_ = true;
        // Kept so close_struct can name the matched item when a struct repeat would duplicate it.
        matched_desc_ = got;
        return 0;
    }

    // Pads add to the running offset and to the current frame's pad total, which close_struct
    // multiplies by the repeat count.
    int add_pad(Py_ssize_t n) {
        if (offset_ > PY_SSIZE_T_MAX - n) return fail_too_large();
        offset_ += n;
        Frame& f = frames_[depth_];
        if (f.pad > PY_SSIZE_T_MAX - n) return fail_too_large();
        f.pad += n;
        return 0;
    }

    // A pad ends the pending run, so "fxf" is two runs and the second float is a further item.
    int pad() {
        ++p_;
        const Py_ssize_t n = take_count();
        if (dry()) return 0;
        if (settle() < 0) return -1;
        return add_pad(n);
    }

    // The count before 'T' becomes the repeat. The pending run is settled first, so a run never
    // spans a struct boundary; a repeat of 0 or a dry parent makes the body dry.
    int open_struct() {
        if (p_ + 1 >= end_ || p_[1] != '{') return fail("Buffer acquisition: Expected '{' after 'T'");
        p_ += 2;
        const Py_ssize_t n = take_count();
        if (settle() < 0) return -1;
        if (depth_ + 1 >= kMaxDepth) return fail("Buffer dtype format string nested too deeply");
        const bool dry_inside = dry() || n == 0;
        frames_[++depth_] = Frame{n, dry_inside, matched_, 0};
        return 0;
    }

    // The contents were read once; a repeat count reads them again, which
    // gives a further item when they held the matched one, and otherwise only
    // more pad bytes.
    int close_struct() {
        // A '}' with no open struct is reported as an unknown character.
        if (depth_ == 0) return fail_unknown('}');
        ++p_;
        if (settle() < 0) return -1;
        const Frame f = frames_[depth_--];
        if (f.dry) return 0;
        // The match happened inside this body, so a second pass would hold it again.
        if (f.repeat >= 2 && matched_ && !f.matched_at_open) return further_item(matched_desc_);
        Py_ssize_t extra;
        // The body was read once, so repeat - 1 more passes add their pad: "3T{2x}" has pad 2,
        // adds 4 more, leaves offset 6 and passes 6 to the parent's pad.
        if (__builtin_mul_overflow(f.pad, f.repeat - 1, &extra)) return fail_too_large();
        if (offset_ > PY_SSIZE_T_MAX - extra) return fail_too_large();
        offset_ += extra;
        Frame& parent = frames_[depth_];
        if (parent.pad > PY_SSIZE_T_MAX - f.pad - extra) return fail_too_large();
        parent.pad += f.pad + extra;
        return 0;
    }

    // Wider than the set the main loop skips: tab, vertical tab and form feed are allowed only
    // inside an item array.
    static bool is_space(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }

    // "(e0,e1,...)" before an item. No item type here has array extents, so
    // only "()" passes.
    int item_array() {
        // A count before '(' is refused rather than taken.
        if (count_ != 1) return fail("Cannot handle repeated arrays in format string");
        if (settle() < 0) return -1;
        ++p_;
        int ndims = 0;
        for (;;) {
            skip_space();
            if (p_ >= end_) return fail("Unexpected end of format string, expected ')'");
            if (*p_ == ')') {
                ++p_;
                break;
            }
            // Extents are read for syntax and range only; just their number is kept.
            if (!is_digit(*p_)) return fail_unknown(*p_);
            Py_ssize_t extent;
            if (read_number(&extent) < 0) return -1;
            ++ndims;
            skip_space();
            const char next = p_ < end_ ? *p_ : '\0';
            if (next == ',') {
                ++p_;
            } else if (next != ')') {
                // At end of text next becomes '\0' and the comma error is raised with it.
                return fail_char("Expected a comma in format string, got '%c'", next);
            }
        }
        // Only "()" passes: "(3)f" gives one dimension and fails with 0 expected.
        if (ndims != 0) {
            PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", 0, ndims);
            return -1;
        }
        return 0;
    }

    const char* p_;
    const char* end_;
    const ItemType& item_;
    // '@' native size with alignment, '^' native size without alignment, '=' standard size without
    // alignment.
    char mode_ = '@';
    Py_ssize_t count_ = 1;
    // Total pad bytes so far, struct repeats included.
    Py_ssize_t offset_ = 0;
    bool matched_ = false;
    const char* matched_desc_ = nullptr;
    // run_ holds meaning only while have_run_ is set.
    bool have_run_ = false;
    Run run_{};
    Frame frames_[kMaxDepth];
    // Index of the innermost open frame.
    int depth_ = 0;
};

}  // namespace

// Returns 0 when the format holds exactly one item matching item at offset 0, else -1 with
// ValueError set. A null format is read as "B", the buffer protocol's default of unsigned bytes.
int check_item_format(const char* format, const ItemType& item) {
    return Reader(format ? format : "B", item).run();
}

}  // namespace kavri
