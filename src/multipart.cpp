// multipart.cpp: the multipart/form-data scanner (RFC 7578, RFC 2046 §5.1), one byte at a
// time, so that a body may be cut anywhere.
#include "multipart.hpp"

#include <cstring>

namespace
{

enum mp_state : int32_t {
    MP_DATA = 0,        // preamble or a part's data, watched for the delimiter
    MP_AFTER_DELIM = 1, // "--" ends the body, else padding and CR LF start a part
    MP_PAD = 2,
    MP_CLOSE = 3,    // the second "-" of the close delimiter
    MP_DELIM_LF = 4, // the LF after the delimiter line
    MP_HEADER = 5,
    MP_HEADER_LF = 6,
    MP_EPILOGUE = 7,
    MP_BAD = 8,
};

enum name_state : uint8_t {
    NAME_READING = 0,
    NAME_DISPOSITION = 1, // the value of Content-Disposition
    NAME_IGNORED = 2,
};

// The value of a Content-Disposition name parameter, as header_byte reads it.
enum name_capture_state : uint8_t {
    CAPTURE_NONE = 0,
    CAPTURE_START = 1, // past "name=", before the value
    CAPTURE_QUOTED = 2,
    CAPTURE_TOKEN = 3,
};

constexpr char disposition[] = "content-disposition";
constexpr int disposition_len = 19;
constexpr uint8_t param_none = 255;

char lower(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool is_bchar(char ch)
{
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
        return true;
    return std::strchr("'()+_,-./:=? ", ch) != nullptr && ch != 0;
}

bool equal_nocase(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

void report(multipart* m, uint64_t end, multipart_span_cb cb, void* arg)
{
    if (end > m->span_start) {
        multipart_span s{m->kind,       m->part,       m->span_start,    end,
                         m->kind_start, m->field_name, m->field_name_len};
        cb(arg, &s);
    }
    m->span_start = end;
}

void start_kind(multipart* m, int32_t kind, uint64_t at)
{
    m->kind = kind;
    m->span_start = at;
    m->kind_start = at;
}

void header_line_start(multipart* m)
{
    m->name_state = NAME_READING;
    m->name_len = 0;
    m->in_quotes = 0;
    m->quoted_pair = 0;
    m->param_len = param_none;
    m->param_blank = 0;
    m->line_len = 0;
}

// The part's name becomes one nobody can rely on.
void name_unknown(multipart* m)
{
    m->field_name_len = -1;
    m->name_capture = CAPTURE_NONE;
}

// The end of a header line ends a token name; a quote still open leaves no name.
void name_line_end(multipart* m)
{
    if (m->name_capture == CAPTURE_TOKEN)
        m->name_capture = CAPTURE_NONE;
    else if (m->name_capture != CAPTURE_NONE)
        name_unknown(m);
}

// One byte of the name parameter's value. Only a plain token or a quoted string without a
// quoted-pair is kept: servers differ on escapes, and a name read otherwise than the
// server reads it must never take a field out of a check.
void name_byte(multipart* m, char ch)
{
    switch (static_cast<name_capture_state>(m->name_capture)) {
    case CAPTURE_NONE:
        return;
    case CAPTURE_START:
        if (ch == ' ' || ch == '\t')
            return;
        if (ch == '"') {
            m->name_capture = CAPTURE_QUOTED;
            return;
        }
        m->name_capture = CAPTURE_TOKEN;
        break;
    case CAPTURE_QUOTED:
        if (ch == '"') {
            m->name_capture = CAPTURE_NONE;
            return;
        }
        if (ch == '\\')
            return name_unknown(m);
        break;
    case CAPTURE_TOKEN:
        if (ch == ';' || ch == ' ' || ch == '\t') {
            m->name_capture = CAPTURE_NONE;
            return;
        }
        if (ch == '"')
            return name_unknown(m);
        break;
    }
    if (m->field_name_len >= MULTIPART_MAX_NAME)
        return name_unknown(m);
    m->field_name[m->field_name_len++] = ch;
}

// The name parameter begins ("name=", or "name*=", which RFC 7578 §4.2 forbids).
void name_start(multipart* m, char ch)
{
    if (m->names < 2)
        m->names++;
    if (ch == '*' || m->names > 1 || m->param_blank)
        return name_unknown(m);
    m->field_name_len = 0;
    m->name_capture = CAPTURE_START;
}

// One byte of a header line's content: finds a filename parameter of Content-Disposition,
// outside quoted strings so that a field named "filename=" stays a field.
void header_byte(multipart* m, char ch)
{
    switch (static_cast<name_state>(m->name_state)) {
    case NAME_READING:
        if (ch == ':') {
            m->name_state = m->name_len == disposition_len ? NAME_DISPOSITION : NAME_IGNORED;
            if (m->name_state == NAME_DISPOSITION && m->dispositions < 2)
                m->dispositions++;
        } else if (m->name_len < disposition_len && lower(ch) == disposition[m->name_len])
            m->name_len++;
        else
            m->name_state = NAME_IGNORED;
        return;
    case NAME_IGNORED:
        return;
    case NAME_DISPOSITION:
        break;
    }
    const bool capturing = m->name_capture != CAPTURE_NONE;
    name_byte(m, ch);
    if (m->quoted_pair) {
        m->quoted_pair = 0;
    } else if (m->in_quotes) {
        if (ch == '\\')
            m->quoted_pair = 1;
        else if (ch == '"')
            m->in_quotes = 0;
    } else if (ch == '"') {
        m->in_quotes = 1;
        m->param_len = param_none;
    } else if (ch == ';') {
        m->param_len = 0;
        m->param_blank = 0;
    } else if (ch == '=' || ch == '*') { // RFC 8187: filename*=
        if (m->param_len == 8 && equal_nocase(m->param, "filename", 8))
            m->is_file = 1;
        if (m->param_len == 4 && equal_nocase(m->param, "name", 4) && !capturing)
            name_start(m, ch);
        m->param_len = param_none;
    } else if (ch == ' ' || ch == '\t') {
        // blanks around a parameter name
        if (m->param_len != param_none && m->param_len > 0)
            m->param_blank = 1;
    } else if (m->param_len != param_none) {
        if (m->param_len < 8)
            m->param[m->param_len++] = ch;
        else
            m->param_len = param_none;
    }
}

// One byte of the delimiter watch. Only the delimiter's first byte is a CR, so after a
// mismatch a new match can begin only at the byte that broke the old one.
int data_byte(multipart* m, char ch, multipart_span_cb cb, void* arg)
{
    if (ch == m->delimiter[m->matched]) {
        m->matched++;
        if (m->matched < m->delimiter_len)
            return 0;
        uint64_t real = static_cast<uint64_t>(m->delimiter_len - (m->virtual_crlf ? 2 : 0));
        report(m, m->offset + 1 - real, cb, arg);
        m->matched = 0;
        m->virtual_crlf = 0;
        m->state = MP_AFTER_DELIM;
        m->part++; // the boundary line belongs to the part it opens (or to the epilogue)
        start_kind(m, MULTIPART_TEXT, m->offset + 1);
        return 1;
    }
    m->virtual_crlf = 0;
    m->matched = ch == '\r' ? 1 : 0;
    return 0;
}

int step(multipart* m, char ch, multipart_span_cb cb, void* arg)
{
    switch (static_cast<mp_state>(m->state)) {
    case MP_DATA:
        data_byte(m, ch, cb, arg);
        return MULTIPART_OK;
    case MP_AFTER_DELIM:
    case MP_PAD:
        if (ch == '-' && m->state == MP_AFTER_DELIM)
            m->state = MP_CLOSE;
        else if (ch == ' ' || ch == '\t')
            m->state = MP_PAD;
        else if (ch == '\r')
            m->state = MP_DELIM_LF;
        else
            m->state = MP_BAD; // the boundary text followed by more of a word
        return m->state == MP_BAD ? MULTIPART_BAD : MULTIPART_OK;
    case MP_CLOSE:
        if (ch != '-') {
            m->state = MP_BAD;
            return MULTIPART_BAD;
        }
        m->state = MP_EPILOGUE;
        return MULTIPART_OK;
    case MP_DELIM_LF:
        if (ch != '\n') {
            m->state = MP_BAD;
            return MULTIPART_BAD;
        }
        m->is_file = 0;
        m->dispositions = 0;
        m->names = 0;
        name_unknown(m);
        m->header_bytes = 0;
        m->state = MP_HEADER;
        header_line_start(m);
        return MULTIPART_OK;
    case MP_HEADER:
    case MP_HEADER_LF:
        if (++m->header_bytes > MULTIPART_MAX_HEADERS) {
            m->state = MP_BAD;
            return MULTIPART_BAD;
        }
        if (m->state == MP_HEADER_LF) {
            if (ch != '\n') {
                m->state = MP_BAD; // a CR inside a header line
                return MULTIPART_BAD;
            }
        } else if (ch == '\r') {
            m->state = MP_HEADER_LF;
            return MULTIPART_OK;
        }
        if (ch == '\n') {
            m->state = MP_HEADER;
            name_line_end(m);
            if (m->line_len == 0) { // the empty line: the part's data follows
                report(m, m->offset + 1, cb, arg);
                m->state = MP_DATA;
                m->matched = 0;
                start_kind(m, m->is_file ? MULTIPART_FILE : MULTIPART_FIELD, m->offset + 1);
                return MULTIPART_OK;
            }
            header_line_start(m);
            return MULTIPART_OK;
        }
        if (m->line_len == 0 && (ch == ' ' || ch == '\t')) {
            m->state = MP_BAD; // RFC 7578 §4.8 forbids folding; a line that starts blank is one
            return MULTIPART_BAD;
        }
        m->line_len++;
        header_byte(m, ch);
        if (m->dispositions > 1) {
            // Servers differ on which of two would count: no verdict of ours would hold.
            m->state = MP_BAD;
            return MULTIPART_BAD;
        }
        return MULTIPART_OK;
    case MP_EPILOGUE:
        return MULTIPART_OK;
    case MP_BAD:
        break;
    }
    return MULTIPART_BAD;
}

} // namespace

int multipart_boundary(const char* value, int len, char* out)
{
    int i = 0;
    while (i < len && (value[i] == ' ' || value[i] == '\t'))
        i++;
    constexpr char type[] = "multipart/form-data";
    constexpr int type_len = 19;
    if (len - i < type_len || !equal_nocase(value + i, type, type_len))
        return 0;
    i += type_len;
    if (i < len && value[i] != ';' && value[i] != ' ' && value[i] != '\t')
        return 0;
    int found = -1;
    while (i < len) {
        while (i < len && (value[i] == ' ' || value[i] == '\t' || value[i] == ';'))
            i++;
        int name = i;
        while (i < len && value[i] != '=' && value[i] != ';' && value[i] != ' ' && value[i] != '\t')
            i++;
        int name_len = i - name;
        while (i < len && (value[i] == ' ' || value[i] == '\t'))
            i++;
        if (i >= len || value[i] != '=')
            continue;
        i++;
        while (i < len && (value[i] == ' ' || value[i] == '\t'))
            i++;
        int v = i;
        int v_end;
        if (i < len && value[i] == '"') {
            v = ++i;
            while (i < len && value[i] != '"')
                i++;
            if (i >= len)
                return -1;
            v_end = i++;
        } else {
            while (i < len && value[i] != ';' && value[i] != ' ' && value[i] != '\t')
                i++;
            v_end = i;
        }
        if (name_len != 8 || !equal_nocase(value + name, "boundary", 8))
            continue;
        // Two boundaries would let the server split the body where this parser does not.
        if (found != -1)
            return -1;
        int n = v_end - v;
        if (n < 1 || n > MULTIPART_MAX_BOUNDARY || value[v_end - 1] == ' ')
            return -1;
        for (int k = v; k < v_end; k++)
            if (!is_bchar(value[k]))
                return -1;
        std::memcpy(out, value + v, static_cast<size_t>(n));
        found = n;
    }
    return found;
}

void multipart_init(multipart* m, const char* boundary, int len)
{
    *m = multipart{};
    if (len > MULTIPART_MAX_BOUNDARY)
        len = MULTIPART_MAX_BOUNDARY;
    std::memcpy(m->delimiter, "\r\n--", 4);
    std::memcpy(m->delimiter + 4, boundary, static_cast<size_t>(len));
    m->delimiter_len = 4 + len;
    m->state = len > 0 ? MP_DATA : MP_BAD;
    // The first delimiter may open the body: its CR LF is taken as already seen.
    m->matched = 2;
    m->virtual_crlf = 1;
    m->field_name_len = -1;
    start_kind(m, MULTIPART_TEXT, 0);
}

int multipart_feed(multipart* m, const char* data, int len, multipart_span_cb cb, void* arg)
{
    if (m->state == MP_BAD)
        return MULTIPART_BAD;
    for (int i = 0; i < len; i++, m->offset++) {
        if (m->state == MP_DATA && m->matched == 0) {
            // File contents are most of a form: skip to the next byte that may open a
            // delimiter.
            const void* cr = std::memchr(data + i, '\r', static_cast<size_t>(len - i));
            int at = cr == nullptr ? len : static_cast<int>(static_cast<const char*>(cr) - data);
            m->offset += static_cast<uint64_t>(at - i);
            i = at;
            if (i == len)
                break;
        }
        if (step(m, data[i], cb, arg) == MULTIPART_BAD)
            return MULTIPART_BAD;
    }
    uint64_t held = 0;
    if (m->state == MP_DATA)
        held = static_cast<uint64_t>(m->matched - (m->virtual_crlf ? 2 : 0));
    report(m, m->offset - held, cb, arg);
    return MULTIPART_OK;
}

int multipart_finish(multipart* m, multipart_span_cb cb, void* arg)
{
    if (m->state != MP_EPILOGUE) {
        m->state = MP_BAD;
        return MULTIPART_BAD;
    }
    report(m, m->offset, cb, arg);
    return MULTIPART_OK;
}
