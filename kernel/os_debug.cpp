// SPDX-License-Identifier: MIT
// os_debug.cpp - the trace: its one writing path, the code printers and the state dumps.
#include "coopkernel.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__AVR__)
#include <avr/pgmspace.h>
#endif

FILE* fp;
bool (*OS_TraceFaultHook)(void);

int os_trace_errno;

// The kernel's trace buffer. During a run, lines are composed here and the buffer is handed to
// fp in one fwrite when the next line may not fit and when the run ends; outside a run, and
// while a fault hook watches every write, each line is handed over as soon as it is composed.
// A line longer than the empty buffer goes through it in pieces, after the lines before it.
#if !defined(COOPKERNEL_TRACE_BUFFER)
#define COOPKERNEL_TRACE_BUFFER 65536
#endif
constexpr size_t TRACE_BUF_BYTES = COOPKERNEL_TRACE_BUFFER;
static_assert(TRACE_BUF_BYTES >= 32, "a trace buffer holds at least a short line");
static char trace_own_buf[TRACE_BUF_BYTES];
char* os_trace_buf = trace_own_buf;
char* os_trace_at = trace_own_buf;
char* os_trace_end = trace_own_buf + TRACE_BUF_BYTES;
#if defined(COOPKERNEL_TRACE_PLANS) || defined(COOPKERNEL_TRACE_INLINE_RECORDS)
char* os_trace_fast_end = trace_own_buf;

void OS_TraceSetFastEnd(void)
{
    os_trace_fast_end = os_running && os_trace_errno == 0 ? os_trace_end : os_trace_buf;
}
#endif

void OS_TraceSetBuffer(char* buffer, size_t bytes)
{
    bool own = buffer == nullptr || bytes == 0;
    os_trace_buf = own ? trace_own_buf : buffer;
    os_trace_at = os_trace_buf;
    os_trace_end = os_trace_buf + (own ? TRACE_BUF_BYTES : bytes);
    OS_TraceSetFastEnd();
}

size_t OS_TracePending(const char** at)
{
    if (at != nullptr)
        *at = os_trace_buf;
    return static_cast<size_t>(os_trace_at - os_trace_buf);
}

// Where a line is not composed: a format the composer does not write, or no room left.
constexpr size_t NOT_COMPOSED = SIZE_MAX;

// The longest decimal text of a long, its sign included (64 bits: 19 digits and a sign), and the
// longest text of a field: a host text of 24 bytes.
constexpr size_t LONG_DIGITS = 20;
constexpr size_t FIELD_MOST = 24;

// ---- The table where the writer reads it --------------------------------------------------------
//
// On AVR, whose constants would otherwise be copied to its small RAM, the formats and field
// letters of the table are kept in flash, and read from there a byte at a time.
#if defined(__AVR__)
#define OS_LINE_FLASH_(id, name, format, fields, meaning)                                          \
    static const char line_format_##name[] PROGMEM = format;                                       \
    static const char line_fields_##name[] PROGMEM = fields;
OS_LINES(OS_LINE_FLASH_)
#undef OS_LINE_FLASH_
#define OS_LINE_FORMAT_AT_(id, name, format, fields, meaning) line_format_##name,
#define OS_LINE_FIELDS_AT_(id, name, format, fields, meaning) line_fields_##name,
static const char* const line_formats[] PROGMEM = {nullptr, OS_LINES(OS_LINE_FORMAT_AT_)};
static const char* const line_fields[] PROGMEM = {nullptr, OS_LINES(OS_LINE_FIELDS_AT_)};
#undef OS_LINE_FORMAT_AT_
#undef OS_LINE_FIELDS_AT_
constexpr bool TABLE_IN_FLASH = true;

#if !defined(COOPKERNEL_TRACE_COMPACT)
static const char* LineFormat(uint8_t id)
{
    return static_cast<const char*>(pgm_read_ptr(&line_formats[id]));
}
#endif

static const char* LineFields(uint8_t id)
{
    return static_cast<const char*>(pgm_read_ptr(&line_fields[id]));
}
#else
constexpr bool TABLE_IN_FLASH = false;

#if !defined(COOPKERNEL_TRACE_COMPACT)
static const char* LineFormat(uint8_t id)
{
    return OS_LineFormat(id);
}
#endif

static const char* LineFields(uint8_t id)
{
    return OS_LineFields(id);
}
#endif

// The byte at f, of a text in flash where flash is set (on AVR only).
__attribute__((always_inline)) static inline char TextByte(const char* f, bool flash)
{
#if defined(__AVR__)
    if (flash)
        return static_cast<char>(pgm_read_byte(f));
#else
    (void)flash;
#endif
    return *f;
}

// Copies n bytes in fixed-size moves, two that may overlap for a short text and 16 bytes at a
// time for a longer one; they compile to a few loads and stores, where a call of memcpy with a
// variable length would cost more than the short texts of a trace line. Every move lies within
// the n bytes, so nothing past the end of a format's text is read. Returns the end.
__attribute__((always_inline)) static inline char* CopyText(char* to, const char* from, size_t n)
{
    char* end = to + n;
    if (n >= 16) {
        for (; n > 32; n -= 16, to += 16, from += 16)
            memcpy(to, from, 16);
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
    return end;
}

// Writes value in decimal ending at end and returns where its text begins. The magnitude is
// taken as unsigned long, so the most negative long is written without overflow.
static char* Decimal(char* end, long value)
{
    unsigned long magnitude =
        value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--at = '-';
    return at;
}

// ---- Application lines --------------------------------------------------------------------------

// The conversion at f[0] ('%') of an application's format: 'd' an int, 'l' a long (%ld), 's' a
// string, '%' a percent sign, or 0 for any other, which the composer does not write. *width gets
// its length.
static char ConversionAt(const char* f, size_t* width)
{
    char c = f[1];
    *width = 2;
    if (c == 'd' || c == 's' || c == '%')
        return c;
    if (c == 'l' && f[2] == 'd') {
        *width = 3;
        return 'l';
    }
    return 0;
}

// Writes one conversion, 'd', 'l', 's' or '%', at *at, no further than end, taking its argument
// from *args (a pointer, since a va_list may be an array that a parameter cannot hold as such);
// false if it does not fit or is a null string, which the slower paths then write.
static bool Convert(char conversion, char*& at, const char* end, va_list* args)
{
    if (conversion == 'd' || conversion == 'l') {
        // Decimal fills it through a pointer.
        // cppcheck-suppress unassignedVariable
        char digits[LONG_DIGITS];
        long value = conversion == 'd' ? va_arg(*args, int) : va_arg(*args, long);
        const char* text = Decimal(digits + LONG_DIGITS, value);
        size_t n = static_cast<size_t>(digits + LONG_DIGITS - text);
        if (n > static_cast<size_t>(end - at))
            return false;
        at = CopyText(at, text, n);
        return true;
    }
    if (conversion == 's') {
        const char* s = va_arg(*args, const char*);
        if (s == nullptr)
            return false;
        size_t n = strlen(s);
        if (n > static_cast<size_t>(end - at))
            return false;
        at = CopyText(at, s, n);
        return true;
    }
    if (at == end)
        return false;
    *at++ = '%';
    return true;
}

// Composes an application's format with its arguments at out, at most room bytes, as vfprintf
// would print it, reading the format as it goes, and returns the length, or NOT_COMPOSED.
static size_t ComposeScanned(char* out, size_t room, const char* format, va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* f = format;
    for (;;) {
        while (*f != '%' && *f != '\0') {
            if (at == end)
                return NOT_COMPOSED;
            *at++ = *f++;
        }
        if (*f == '\0')
            return static_cast<size_t>(at - out);
        size_t width = 0;
        char conversion = ConversionAt(f, &width);
        if (conversion == 0 || !Convert(conversion, at, end, args))
            return NOT_COMPOSED;
        f += width;
    }
}

// ---- Lines of the table -------------------------------------------------------------------------

#if !defined(COOPKERNEL_TRACE_COMPACT) // the text of the table's lines
// A 32-bit count as the trace writes it: its signed 32-bit value, on every machine whatever the
// width of int. The two's complement is taken by hand, since converting an unsigned value above
// INT32_MAX to a signed type is not defined before C++20.
static long SignedCount(uint32_t count)
{
    return count <= 0x7FFFFFFFul ? static_cast<long>(count) : -static_cast<long>(~count) - 1;
}

// Writes field of the letter field, taken from *args, at out, which has room for FIELD_MOST
// bytes, and returns its length.
static size_t ComposeField(char* out, char field, va_list* args)
{
    const char* text = nullptr;
    size_t n = 0;
    if (field == 'B' || field == 'T') {
        text = va_arg(*args, const char*);
        n = OS_FieldTextLength(field, text);
    } else if (field == 'E' || field == 'J' || field == 'S') {
        text = OS_FieldName(field, static_cast<uint8_t>(va_arg(*args, int)));
        n = strlen(text);
    } else {
        const long value = field == 'w' || field == 'z' ? SignedCount(va_arg(*args, uint32_t))
                                                        : va_arg(*args, int);
        char* const end = out + LONG_DIGITS;
        text = Decimal(end, value);
        n = static_cast<size_t>(end - text);
    }
    memmove(out, text, n);
    return n;
}

// Composes line id of the table with its fields from *args at out, at most room bytes, and
// returns the length, or NOT_COMPOSED when it does not fit.
static size_t ComposeLine(char* out, size_t room, uint8_t id, va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* fields = LineFields(id);
    for (const char* f = LineFormat(id);; f++) {
        const char c = TextByte(f, TABLE_IN_FLASH);
        if (c == '\0')
            break;
        if (at == end)
            return NOT_COMPOSED;
        if (c != '%') {
            *at++ = c;
            continue;
        }
        f++; // the conversion, 'd' or 's': the field's letter says what it writes
        char field[FIELD_MOST];
        const size_t n = ComposeField(field, TextByte(fields++, TABLE_IN_FLASH), args);
        if (n > static_cast<size_t>(end - at))
            return NOT_COMPOSED;
        at = CopyText(at, field, n);
    }
    return static_cast<size_t>(at - out);
}

// The longest line of the table, its fields at their longest.
static constexpr size_t LongestLine(void)
{
    size_t most = 0;
    for (uint8_t id = 1; id <= OS_LINE_LAST; id++) {
        const char* fields = OS_LineFields(id);
        size_t n = 0;
        for (const char* f = OS_LineFormat(id); *f != '\0'; f++) {
            if (*f == '%') {
                n += OS_FieldMost(*fields++);
                f++;
            } else {
                n++;
            }
        }
        most = n > most ? n : most;
    }
    return most;
}
#endif

// Every line of the table, with its fields, holds only %d and %s.
static constexpr bool ConversionsAreFields(void)
{
    for (uint8_t id = 1; id <= OS_LINE_LAST; id++) {
        const char* fields = OS_LineFields(id);
        const char* f = OS_LineFormat(id);
        if (*f != '\n')
            return false; // every line begins with its newline
        for (; *f != '\0'; f++) {
            if (*f != '%')
                continue;
            const char field = *fields++;
            const bool text =
                field == 'B' || field == 'T' || field == 'E' || field == 'J' || field == 'S';
            f++;
            if (field == '\0' || *f != (text ? 's' : 'd'))
                return false;
        }
        if (*fields != '\0')
            return false;
    }
    return true;
}
static_assert(ConversionsAreFields(), "a line's conversions and its fields disagree");

// The longest text of a field's letter fits the room ComposeField has.
static constexpr bool FieldsFitTheirRoom(void)
{
    for (const char* f = "BTEJS"; *f != '\0'; f++)
        if (OS_FieldMost(*f) > FIELD_MOST)
            return false;
    return LONG_DIGITS <= FIELD_MOST;
}
static_assert(FieldsFitTheirRoom(), "a field may be longer than the room it is composed in");

// ---- Compact records ----------------------------------------------------------------------------
//
// In the compact form (COOPKERNEL_TRACE_COMPACT) a stream begins with the four bytes 0x7F "CKT",
// and each line is a record: its ID, then its fields in order, each as its letter says: a text
// ('B', 'T') as its length in one byte and its bytes; a 32-bit count ('w', 'z') in four bytes,
// the lowest first; a semaphore count or -1 ('s') in two; every other field in one. An
// application's line is the record of ID 0: two bytes of length, the lowest first, and the text.
// coopkernel-trace decode turns the records back into the text, byte for byte.
#if defined(COOPKERNEL_TRACE_COMPACT)
constexpr char COMPACT_MAGIC[4] = {0x7F, 'C', 'K', 'T'};
constexpr size_t RECORD_MOST = 64; // the longest record of a table line: the build's, 51 bytes

// Writes the record of line id with its fields from *args at out and returns its length.
static size_t ComposeRecord(char* out, uint8_t id, va_list* args)
{
    size_t n = 0;
    out[n++] = static_cast<char>(id);
    for (const char* f = LineFields(id);; f++) {
        const char field = TextByte(f, TABLE_IN_FLASH);
        if (field == '\0')
            return n;
        if (field == 'B' || field == 'T') {
            const char* text = va_arg(*args, const char*);
            const size_t length = OS_FieldTextLength(field, text);
            out[n++] = static_cast<char>(length);
            memcpy(out + n, text, length);
            n += length;
            continue;
        }
        const uint32_t value = field == 'w' || field == 'z'
                                   ? va_arg(*args, uint32_t)
                                   : static_cast<uint32_t>(va_arg(*args, int));
        const size_t bytes = field == 'w' || field == 'z' ? 4 : field == 's' ? 2 : 1;
        for (size_t i = 0; i < bytes; i++)
            out[n++] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The longest record of the table's lines.
static constexpr size_t LongestRecord(void)
{
    size_t most = 0;
    for (uint8_t id = 1; id <= OS_LINE_LAST; id++) {
        size_t n = 1;
        for (const char* f = OS_LineFields(id); *f != '\0'; f++)
            n += *f == 'B' || *f == 'T'   ? 1 + OS_FieldTextMost(*f)
                 : *f == 'w' || *f == 'z' ? 4
                 : *f == 's'              ? 2
                                          : 1;
        most = n > most ? n : most;
    }
    return most;
}
static_assert(LongestRecord() <= RECORD_MOST, "a record may be longer than the room it is made in");

// The stream whose magic has been written: every stream the kernel writes to begins with it.
FILE* os_compact_stream;
#endif

// ---- Writing ------------------------------------------------------------------------------------

// Records the first failed write, after which every line takes the checked way.
static void TraceFailed(void)
{
    os_trace_errno = errno != 0 ? errno : EIO;
    OS_TraceSetFastEnd();
}

// The lines stay counted as pending until the stream has taken them, so that a signal handler
// that ends the trace meanwhile finds them; a stream that lends the kernel a new buffer while it
// takes them has emptied the old one already.
void OS_TraceFlush(void)
{
    const size_t fill = static_cast<size_t>(os_trace_at - os_trace_buf);
    if (fill > 0 && fp != nullptr && os_trace_errno == 0) {
        errno = 0;
        if (fwrite(os_trace_buf, 1, fill, fp) != fill)
            TraceFailed();
    }
    os_trace_at = os_trace_buf;
    OS_TraceSetFastEnd(); // a run may have begun or ended since
}

// The start of the one writing path: false when nothing is to be written, because there is no
// stream, a write has failed, or the fault hook fails this one.
static bool TraceBegin(void)
{
    if (fp == nullptr || os_trace_errno != 0)
        return false;
    if (OS_TraceFaultHook != nullptr && OS_TraceFaultHook()) {
        OS_TraceFlush(); // the lines before this one were written
        os_trace_errno = EIO;
        OS_TraceSetFastEnd();
        return false;
    }
    return true;
}

// Hands the line just written on at once where the buffer's rules say so; in a run, the lines
// after it may take the open way again.
static void TraceLineDone(void)
{
    if (!OS_IsRunning() || OS_TraceFaultHook != nullptr)
        OS_TraceFlush();
    else
        OS_TraceSetFastEnd();
}

static void TraceAppend(const char* text, size_t n);

#if defined(COOPKERNEL_TRACE_COMPACT)
// Appends the records of an application's text, as many as its length needs.
static void TraceAppendText(const char* text, size_t n)
{
    while (n > 0 && os_trace_errno == 0) {
        const size_t part = n < 0xFFFF ? n : 0xFFFF;
        const char header[3] = {0, static_cast<char>(part & 0xFF), static_cast<char>(part >> 8)};
        TraceAppend(header, 3);
        TraceAppend(text, part);
        text += part;
        n -= part;
    }
}

// Composes a line's record into the buffer, line id of the table or, for id 0, the
// application's format as its text, after the stream's magic if it has none yet, and hands it
// on as the buffer's rules say; false when it does not fit the room left.
static bool TraceComposed(uint8_t id, const char* format, va_list* args)
{
    if (os_compact_stream != fp) {
        os_compact_stream = fp;
        TraceAppend(COMPACT_MAGIC, sizeof COMPACT_MAGIC);
    }
    char* at = os_trace_at;
    const size_t room = static_cast<size_t>(os_trace_end - os_trace_at);
    size_t length = NOT_COMPOSED;
    if (id != OS_LINE_NONE) {
        char record[RECORD_MOST];
        length = ComposeRecord(record, id, args);
        if (length > room)
            return false;
        memcpy(at, record, length);
    } else if (room > 3) {
        const size_t most = room - 3 < 0xFFFF ? room - 3 : 0xFFFF;
        const size_t text = ComposeScanned(at + 3, most, format, args);
        if (text == NOT_COMPOSED)
            return false;
        at[0] = 0;
        at[1] = static_cast<char>(text & 0xFF);
        at[2] = static_cast<char>(text >> 8);
        length = text + 3;
    }
    if (length == NOT_COMPOSED)
        return false;
    os_trace_at += length;
    TraceLineDone();
    return true;
}
#else
// Composes a line into the buffer, line id of the table or, for id 0, the application's format,
// and hands it on as the buffer's rules say; false when it does not fit the room left.
static bool TraceComposed(uint8_t id, const char* format, va_list* args)
{
    char* at = os_trace_at;
    size_t room = static_cast<size_t>(os_trace_end - os_trace_at);
    size_t length = id != OS_LINE_NONE ? ComposeLine(at, room, id, args)
                                       : ComposeScanned(at, room, format, args);
    if (length == NOT_COMPOSED)
        return false;
    // A signal handler that reads the end finds the line's bytes before it.
    __atomic_signal_fence(__ATOMIC_RELEASE); // the compilers' own: no <atomic>
    os_trace_at += length;
    TraceLineDone();
    return true;
}
#endif

// Appends n bytes to the buffer, handing it on whenever it is full.
static void TraceAppend(const char* text, size_t n)
{
    while (n > 0 && os_trace_errno == 0) {
        if (os_trace_at == os_trace_end)
            OS_TraceFlush();
        size_t part = static_cast<size_t>(os_trace_end - os_trace_at);
        part = part < n ? part : n;
        memcpy(os_trace_at, text, part);
        os_trace_at += part;
        text += part;
        n -= part;
    }
}

// True when every conversion of an application's format is one the composer writes.
static bool KnownConversions(const char* format)
{
    for (const char* f = format; *f != '\0'; f++) {
        size_t width = 0;
        if (*f != '%')
            continue;
        if (ConversionAt(f, &width) == 0)
            return false;
        f += width - 1;
    }
    return true;
}

// Writes an application's line of any length through the buffer in pieces, as printf would
// print it, a null string as "(null)" as the C libraries do. In an application's format a
// conversion the composer does not know ends the conversions, and the rest of the format is written
// as it stands (only where the kernel is built without vfprintf, since that one prints every other
// format).
static void TraceStreamed(const char* format, va_list* args)
{
#if defined(COOPKERNEL_TRACE_COMPACT)
#define TraceAppend TraceAppendText // the application's text goes as records
#endif
    bool convert = true;
    for (const char* f = format; *f != '\0'; f++) {
        size_t width = 0;
        char conversion = *f == '%' && convert ? ConversionAt(f, &width) : '\0';
        if (conversion == '\0') {
            convert = convert && *f != '%';
            TraceAppend(f, 1);
            continue;
        }
        char piece[LONG_DIGITS];
        char* at = piece;
        if (conversion == 's') {
            // args is the caller's va_copy, made before this call; the analyser loses it there.
            // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
            const char* s = va_arg(*args, const char*);
            s = s != nullptr ? s : "(null)";
            TraceAppend(s, strlen(s));
        } else if (Convert(conversion, at, piece + LONG_DIGITS, args)) {
            TraceAppend(piece, static_cast<size_t>(at - piece));
        }
        f += width - 1;
    }
#if defined(COOPKERNEL_TRACE_COMPACT)
#undef TraceAppend
#endif
    TraceLineDone();
}

// A line that did not fit, with its arguments from their start: hands on what the buffer holds,
// then composes the line into the empty buffer, or writes it in pieces when it does not fit
// there, or has vfprintf print an application's line with other conversions.
static void TraceFallback(uint8_t id, const char* format, va_list* args)
{
    bool retry = os_trace_at != os_trace_buf;
    OS_TraceFlush();
    if (os_trace_errno != 0)
        return;
    va_list copy;
    va_copy(copy, *args);
    bool done = retry && TraceComposed(id, format, &copy);
    va_end(copy);
    if (done)
        return;
#if !defined(COOPKERNEL_TRACE_NO_VFPRINTF)
    if (id == OS_LINE_NONE && !KnownConversions(format)) {
#if defined(COOPKERNEL_TRACE_COMPACT)
        // The C library formats the line into a text of at most 511 bytes, which becomes its
        // record; the rest of a longer line is left out.
        char text[512];
        const int n = vsnprintf(text, sizeof text, format, *args);
        if (n > 0)
            TraceAppendText(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                       : sizeof text - 1);
        TraceLineDone();
#else
        errno = 0;
        if (vfprintf(fp, format, *args) < 0)
            TraceFailed();
#endif
        return;
    }
#else
    (void)KnownConversions;
#endif
    if (id != OS_LINE_NONE) {
        // A line of the table that does not fit the empty buffer (a small one, or one lent to
        // the kernel) goes to fp by itself in one write, composed here, so that a stream that
        // takes or refuses whole writes sees whole lines.
#if defined(COOPKERNEL_TRACE_COMPACT)
        char line[RECORD_MOST];
        const size_t length = ComposeRecord(line, id, args);
#else
        char line[LongestLine()];
        const size_t length = ComposeLine(line, sizeof line, id, args);
#endif
        errno = 0;
        if (length != NOT_COMPOSED && fwrite(line, 1, length, fp) != length)
            TraceFailed();
        return;
    }
    TraceStreamed(format, args);
}

// Writes a line by the composer, or by the slower paths where the composer cannot; each of the
// two reads its own copy of args.
static void TraceAny(uint8_t id, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    bool done = TraceComposed(id, format, &copy);
    va_end(copy);
    if (!done) {
        va_copy(copy, args);
        TraceFallback(id, format, &copy);
        va_end(copy);
    }
}

void OS_Trace(const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(OS_LINE_NONE, format, args);
    va_end(args);
}

void OS_TraceById(unsigned id, ...)
{
    if (id == OS_LINE_NONE || id > OS_LINE_LAST || !TraceBegin())
        return;
    va_list args;
    va_start(args, id);
    TraceAny(static_cast<uint8_t>(id), nullptr, args);
    va_end(args);
}

// Takes the fields of line id from *args without writing them.
static void SkipFields(uint8_t id, va_list* args)
{
    for (const char* f = LineFields(id);; f++) {
        const char field = TextByte(f, TABLE_IN_FLASH);
        if (field == '\0')
            return;
        if (field == 'B' || field == 'T') {
            (void)va_arg(*args, const char*);
            continue;
        }
        // A uint32_t and an int are alike only where int has 32 bits, as on the desktop.
        if (field == 'w' || field == 'z') {
            (void)va_arg(*args, uint32_t);
            continue;
        }
        (void)va_arg(*args, int);
    }
}

void OS_TraceRunById(const uint8_t* ids, unsigned count, ...)
{
    va_list args;
    va_start(args, count);
    for (unsigned k = 0; k < count; k++) {
        const uint8_t id = ids[k];
        if (id == OS_LINE_NONE || id > OS_LINE_LAST || !TraceBegin())
            break;
        TraceAny(id, nullptr, args);
        SkipFields(id, &args);
    }
    va_end(args);
}

int OS_TraceError(void)
{
    return os_trace_errno;
}

void OS_TraceClearError(void)
{
    os_trace_errno = 0;
    OS_TraceSetFastEnd();
}

// ---- Code printers -----------------------------------------------------------------------------

void CP_ERR(void)
{
    OS_TraceLine<OS_LINE_CP_ERR>(OS.CurrentTask, OS.ExceptionCode);
}

void CP_OSJ(void)
{
    OS_TraceLine<OS_LINE_CP_OSJ>(OS.CurrentTask, OS.JumpMessage);
}

// ---- State dumps -------------------------------------------------------------------------------

static_assert(NUM_TASKS == 4 && NUM_SEMAPHORES == 5, "the dumps have an entry for each");

// Each dump is written as one run of lines, which a run of the kernel composes in one go.

void CP_TIMER(void)
{
    OS_TraceLines<OS_LINE_TIMER_OPEN, OS_LINE_TIMER_CLOCK, OS_LINE_TIMER_TIMERS,
                  OS_LINE_DUMP_CLOSE>(OS.TickCount, OS.CurrentTask, PORT_ClockMs(), Task[0].Timer,
                                      Task[1].Timer, Task[2].Timer, Task[3].Timer);
}

void CP_SEM(void)
{
    OS_TraceLines<OS_LINE_SEM_OPEN, OS_LINE_SEM_CURRENT, OS_LINE_SEM_EVENTS, OS_LINE_SEM_COUNTS,
                  OS_LINE_DUMP_CLOSE>(OS.CurrentTask, Task[0].Event, Task[1].Event, Task[2].Event,
                                      Task[3].Event, OS.Semaphore[0], OS.Semaphore[1],
                                      OS.Semaphore[2], OS.Semaphore[3], OS.Semaphore[4]);
}

void CP_MSGBUF(void)
{
    // A buffer neither empty nor full, as on most posts and gets, has no line between the
    // status and the close.
    if (OS.MessageBufIndex != 0 && OS.MessageBufIndex < MSGBUF_SIZE) {
        OS_TraceLines<OS_LINE_MSGBUF_OPEN, OS_LINE_MSGBUF_STATUS, OS_LINE_DUMP_CLOSE>(
            OS.MessageBuf, OS.MessageBufIndex, OS.MessageBuf, OS.CurrentTask);
        return;
    }
    OS_TraceLines<OS_LINE_MSGBUF_OPEN, OS_LINE_MSGBUF_STATUS>(OS.MessageBuf, OS.MessageBufIndex,
                                                              OS.MessageBuf, OS.CurrentTask);
    if (OS.MessageBufIndex == 0)
        OS_TraceLine<OS_LINE_MSGBUF_EMPTY>();
    if (OS.MessageBufIndex == MSGBUF_SIZE)
        OS_TraceLine<OS_LINE_MSGBUF_FULL>();
    if (OS.MessageBufIndex > MSGBUF_SIZE)
        OS_TraceLine<OS_LINE_MSGBUF_FATAL>(OS.MessageBufIndex);
    OS_TraceLine<OS_LINE_DUMP_CLOSE>();
}

void CP_TCB(void)
{
    OS_TraceLines<OS_LINE_TCB_OPEN, OS_LINE_TCB_TIMERS, OS_LINE_TCB_STATES, OS_LINE_DUMP_CLOSE>(
        Task[0].Timer, Task[0].Event, Task[1].Timer, Task[1].Event, Task[2].Timer, Task[2].Event,
        Task[3].Timer, Task[3].Event, Task[0].State, Task[1].State, Task[2].State, Task[3].State);
}

void CP_PARAMS(void)
{
    // Event holds a message value after a message wait; only a semaphore ID is looked up.
    uint8_t event = Task[OS.CurrentTask].Event;
    int semaphore = event < NUM_SEMAPHORES ? OS.Semaphore[event] : -1;

    OS_TraceLines<OS_LINE_PARAMS_OPEN, OS_LINE_PARAMS_TICK_COUNT, OS_LINE_PARAMS_SYS_STATE,
                  OS_LINE_PARAMS_NOTIFY_COUNT, OS_LINE_PARAMS_EXCEPTION_CODE,
                  OS_LINE_PARAMS_CURRENT_TASK, OS_LINE_PARAMS_JUMP_MESSAGE,
                  OS_LINE_PARAMS_TASK_TO_INIT, OS_LINE_PARAMS_CURRENT_RR_TASK,
                  OS_LINE_PARAMS_SEMAPHORE, OS_LINE_PARAMS_MESSAGE_BUF,
                  OS_LINE_PARAMS_MESSAGE_BUF_INDEX, OS_LINE_DUMP_CLOSE>(
        OS.TickCount, OS.SysState, OS.NotifyCount, OS.ExceptionCode, OS.CurrentTask, OS.JumpMessage,
        OS.TaskToInit, OS.CurrentRRTask, semaphore, OS.MessageBuf, OS.MessageBufIndex);
}

void CP_TASK_JOB(void)
{
    OS_TraceLine<OS_LINE_TASK_JOB_OPEN>(OS.CurrentTask, Task[OS.CurrentTask].Timer);
    CP_ERR();
    CP_OSJ();
    CP_TCB();
    CP_SEM();
    CP_MSGBUF();
    CP_PARAMS();
    OS_TraceLine<OS_LINE_DUMP_CLOSE>();
}
