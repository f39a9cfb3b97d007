/* Which bytes of a document to send a client: as stored, or a compressed
   twin the archive holds beside it ("NAME.br", "NAME.gz"), as the client's
   Accept-Encoding allows. quillmar-serve decides with these same calls, so
   every server on the library sends the same bytes. Nothing here allocates:
   a twin's path fits on the stack, as no stored path is longer than 50
   bytes, nor a folder's than QUILLMAR_FOLDER_LONGEST_PATH. */

#include <quillmar/archive.h>

#include <string.h>

/* The codings a twin can be in, in the order they are preferred: br is the
   smaller where a client takes both. */
typedef struct twin_kind {
    const char* coding;
    const char* suffix;
} twin_kind;

static const twin_kind TWIN_KINDS[] = {{"br", ".br"}, {"gzip", ".gz"}};
#define TWIN_KIND_COUNT (sizeof TWIN_KINDS / sizeof TWIN_KINDS[0])

/* The longest path any handle holds. */
#define LONGEST_PATH QUILLMAR_FOLDER_LONGEST_PATH

static int lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

static int same_name(const char* a, size_t a_length, const char* b)
{
    size_t i;
    if (strlen(b) != a_length) {
        return 0;
    }
    for (i = 0; i < a_length; ++i) {
        if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) {
            return 0;
        }
    }
    return 1;
}

/* A qvalue's digits, "0.5" or "1.000", read without the C locale's help (a
   program that set another locale must not read "0.5" as 0); anything that
   is not a number is 0. */
static double quality_value(const char* text, const char* end)
{
    double value = 0;
    double scale = 1;
    while (text < end && (*text == ' ' || *text == '\t')) {
        ++text;
    }
    while (text < end && *text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        ++text;
    }
    if (text < end && *text == '.') {
        ++text;
        while (text < end && *text >= '0' && *text <= '9') {
            scale /= 10;
            value += (*text - '0') * scale;
            ++text;
        }
    }
    return value;
}

/* The quality of one list element ("gzip;q=0.5"), 1 when none is given. */
static double element_quality(const char* parameters, const char* end)
{
    const char* q = parameters;
    while (q < end) {
        while (q < end && (*q == ';' || *q == ' ' || *q == '\t')) {
            ++q;
        }
        if (end - q >= 2 && (q[0] == 'q' || q[0] == 'Q') && q[1] == '=') {
            return quality_value(q + 2, end);
        }
        while (q < end && *q != ';') {
            ++q;
        }
    }
    return 1;
}

int quillmar_accepts_coding(const char* accept_encoding, const char* coding)
{
    int gzip;
    double named = -1;
    double any = -1;
    const char* p = accept_encoding;
    if (accept_encoding == NULL || coding == NULL) {
        return 0;
    }
    gzip = strcmp(coding, "gzip") == 0;
    while (*p != '\0') {
        const char* end;
        const char* name_end;
        size_t name_length;
        double quality;
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        end = strchr(p, ',');
        if (end == NULL) {
            end = p + strlen(p);
        }
        name_end = p;
        while (name_end < end && *name_end != ';' && *name_end != ' ' && *name_end != '\t') {
            ++name_end;
        }
        name_length = (size_t)(name_end - p);
        quality = element_quality(name_end, end);
        if (same_name(p, name_length, coding) || (gzip && same_name(p, name_length, "x-gzip"))) {
            named = quality;
        } else if (name_length == 1 && *p == '*') {
            any = quality;
        }
        p = end;
    }
    return named >= 0 ? named > 0 : any > 0;
}

const quillmar_document* quillmar_find_twin(const quillmar_archive* archive, const quillmar_document* original,
                                            const char* coding)
{
    char path[LONGEST_PATH + 1];
    size_t length;
    size_t kind;
    if (archive == NULL || original == NULL || coding == NULL) {
        return NULL;
    }
    for (kind = 0; kind < TWIN_KIND_COUNT && strcmp(TWIN_KINDS[kind].coding, coding) != 0; ++kind) {
    }
    if (kind == TWIN_KIND_COUNT) {
        return NULL;
    }
    length = strlen(original->http_path);
    if (length + strlen(TWIN_KINDS[kind].suffix) > LONGEST_PATH) {
        return NULL;
    }
    memcpy(path, original->http_path, length);
    strcpy(path + length, TWIN_KINDS[kind].suffix);
    return quillmar_find(archive, path);
}

void quillmar_find_for(const quillmar_archive* archive, const char* http_path, const char* accept_encoding,
                       quillmar_choice* choice)
{
    size_t kind;
    const quillmar_document* original = quillmar_find(archive, http_path);
    choice->document = original;
    choice->coding = NULL;
    choice->varies = 0;
    if (original == NULL) {
        return;
    }
    for (kind = 0; kind < TWIN_KIND_COUNT; ++kind) {
        const quillmar_document* twin = quillmar_find_twin(archive, original, TWIN_KINDS[kind].coding);
        if (twin == NULL) {
            continue;
        }
        choice->varies = 1;
        if (choice->coding == NULL && quillmar_accepts_coding(accept_encoding, TWIN_KINDS[kind].coding)) {
            choice->document = twin;
            choice->coding = TWIN_KINDS[kind].coding;
        }
    }
}
