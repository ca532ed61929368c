// The settings database.
#include "mydb.h"

#include <cctype>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps settings records in a linked list, newest first, and threads a second list through the
// same records for those whose names begin with the resource type. Reading parses lines into a
// separate chain and joins it to the front of the first list, leaving the second untouched, so the
// type must be set after the files are read for their records to be found under it. Lookups walk
// the second list, or the first while no type is set. Changes by name act on the records both
// lists share, and writing walks the first list with a stricter name test.
int mydb_errno = 0;
const char* const mydb_errlist[] = {
    "no error",
    "Cannot allocate memory for database object.",
    "No such database file.",
    "Cannot write database file.",
};
const int mydb_nerr = sizeof mydb_errlist / sizeof mydb_errlist[0];

namespace {

// A line is read in pieces of at most 254 bytes; each piece counts as a line.
constexpr int line_buffer_size = 255;

// Case-blind prefix test: `pattern` begins `name`.
bool matches(std::string_view name, std::string_view pattern) {
    // Keeps name[i] within bounds below. An empty pattern gets through and matches every name.
    if (pattern.size() > name.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) !=
            std::tolower(static_cast<unsigned char>(pattern[i])))
            return false;
    return true;
}

// For writing, the name must go on with '.' after the resource type.
bool matches_for_write(std::string_view name, std::string_view type) {
    // Type "velkor.setup" takes "velkor.setup.dir" but not "velkor.setupx.dir" nor the bare
    // "velkor.setup"; the size test must come before the index.
    return type.empty() ||
           (matches(name, type) && name.size() > type.size() && name[type.size()] == '.');
}

// An unset type and an empty one look the same here. The view points into the database's own
// string, so it must not be used after the type is changed.
std::string_view type_of(const MYDB_OBJ* db) {
    return db->resource_type ? std::string_view(*db->resource_type) : std::string_view();
}

// With type "velkor.setup" the short name "dir" becomes "velkor.setup.dir"; with no type the name
// is taken as already full.
std::string full_name(const MYDB_OBJ* db, std::string_view name) {
    std::string_view type = type_of(db);
    if (type.empty()) return std::string(name);
    std::string key;
    key.reserve(type.size() + 1 + name.size());
    key.append(type).append(".").append(name);
    return key;
}

// Walking newest first and putting each match at the front turns the order round: records C, B, A
// come out as A, B, C, which lets lookup stop at the first match. Records that do not match keep
// an old next_in_resource, which the list from the new head does not reach.
void rebuild_resource_list(MYDB_OBJ* db) {
    std::string_view type = type_of(db);
    db->limit_records = 0;
    db->resource_records = nullptr;
    for (MYDB_RECORD* r = db->records.get(); r; r = r->next.get()) {
        if (!matches(r->name, type)) continue;
        r->next_in_resource = db->resource_records;
        db->resource_records = r;
        ++db->limit_records;
    }
}

// The key is compared as a case-blind prefix, so "dir" also finds "velkor.setup.directory" when
// that record comes first.
MYDB_RECORD* lookup(const MYDB_OBJ* db, std::string_view name) {
    std::string key = full_name(db, name);
    if (!db->resource_type) {
        // No type set yet: every record counts, the first in file order
        // answering, as after setting the empty type.
        MYDB_RECORD* found = nullptr;
        // The walk runs from newest to oldest, so the last match kept is the oldest one.
        for (MYDB_RECORD* r = db->records.get(); r; r = r->next.get())
            if (matches(r->name, key)) found = r;
        return found;
    }
    for (MYDB_RECORD* r = db->resource_records; r; r = r->next_in_resource)
        if (matches(r->name, key)) return r;
    return nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// One line (newline removed): adds a record to the chain at `head`, or
// counts a bad record. An empty line is passed over.
void parse_line(std::string_view line, std::unique_ptr<MYDB_RECORD>& head, int& added, int& bad) {
    if (line.empty()) return;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        ++bad;
        return;
    }
    // The name is the first run of characters other than ':'.
    std::size_t name_begin = line.find_first_not_of(':');
    if (name_begin == std::string_view::npos) {
        ++bad;
        return;
    }
    // In "velkor.dir:\t/data" the colon is at 10, the name is characters 0 to 9 and the value
    // starts at 12, past the tab. The search starts at name_begin because a line may open with
    // colons.
    std::size_t name_end = line.find(':', name_begin);
    if (name_end == std::string_view::npos) name_end = line.size();
    // The value follows the first colon of the line and keeps any later ones: "a: b:c" gives
    // "b:c". Trailing blanks stay in it too.
    std::size_t value_begin = colon + 1;
    while (value_begin < line.size() && is_blank(line[value_begin]))
        ++value_begin;
    if (value_begin == line.size()) {
        ++bad;
        return;
    }
    auto r = std::make_unique<MYDB_RECORD>();
    r->name.assign(line.substr(name_begin, name_end - name_begin));
    r->value.assign(line.substr(value_begin));
    // The old chain must move under the new record before head takes that record, or it would be
    // destroyed.
    r->next = std::move(head);
    head = std::move(r);
    ++added;
}

// Only a regular file holds settings: opening a FIFO would block, and a
// device such as /dev/zero never ends.
std::FILE* open_regular(const char* file) {
    // O_NONBLOCK lets the open of a FIFO return so that its type can be tested, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::FILE* fp = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    // Once fdopen succeeds the stream owns the descriptor; when there is no stream it has to be
    // closed here.
    if (!fp) ::close(fd);
    return fp;
}

void bad_tag(const char* function) {
    std::printf("bad %s\n", function);
}

} // namespace

MYDB_RECORD::~MYDB_RECORD() {
    // Unlink one record at a time so a long list cannot exhaust the stack.
    std::unique_ptr<MYDB_RECORD> rest = std::move(next);
    // Each assignment takes the following record out before deleting the old one, whose own
    // destructor then finds next null and ends at once.
    while (rest)
        rest = std::move(rest->next);
}

mydb_opaque mydb_create() {
    auto* db = new (std::nothrow) MYDB_OBJ;
    if (!db) mydb_errno = 1;
    return db;
}

int mydb_read_stream(mydb_opaque db, std::FILE* fp) {
    // The new records are gathered apart and joined only when the whole
    // stream was read, so a read error leaves the database as it was.
    std::unique_ptr<MYDB_RECORD> head;
    // The first record parsed ends up last in the chain, since later ones go in front of it; the
    // database's older records are hung from it.
    MYDB_RECORD* tail = nullptr;
    int added = 0;
    int bad = 0;
    char buf[line_buffer_size];
    while (std::fgets(buf, sizeof buf, fp)) {
        std::size_t len = std::strlen(buf);
        if (len > 0 && buf[len - 1] == '\n') --len;
        MYDB_RECORD* old_head = head.get();
        parse_line(std::string_view(buf, len), head, added, bad);
        if (!tail && head.get() != old_head) tail = head.get();
    }
    // fgets returns null at the end of the file and on an error alike; only ferror tells them
    // apart.
    if (std::ferror(fp)) {
        mydb_errno = 2;
        return -1;
    }
    if (tail) {
        // The old records must be hung on the tail before db->records is overwritten, or the
        // assignment would delete them.
        tail->next = std::move(db->records);
        db->records = std::move(head);
    }
    db->total_records += added;
    db->bad_records += bad;
    return 1;
}

int mydb_open(mydb_opaque db, const char* file) {
    db->filename.reset();
    if (file) db->filename = file;
    std::FILE* fp = file ? open_regular(file) : nullptr;
    if (!fp) {
        mydb_errno = 2;
        db->filename.reset();
        return -1;
    }
    int status = mydb_read_stream(db, fp);
    std::fclose(fp);
    if (status < 0) db->filename.reset();
    return status;
}

// The text belongs to the database: the pointer is good only until that string is changed or
// freed.
const char* mydb_get(mydb_opaque db, mydb_tag tag) {
    switch (tag) {
    case MYDB_FILENAME:
        return db->filename ? db->filename->c_str() : nullptr;
    case MYDB_RESOURCE_TYPE:
        return db->resource_type ? db->resource_type->c_str() : nullptr;
    default:
        bad_tag("mydb_get");
        return nullptr;
    }
}

const char* mydb_get(mydb_opaque db, mydb_tag tag, std::string_view name) {
    if (tag != MYDB_RESOURCE) {
        bad_tag("mydb_get");
        return nullptr;
    }
    MYDB_RECORD* r = lookup(db, name);
    return r ? r->value.c_str() : nullptr;
}

int mydb_get_int(mydb_opaque db, mydb_tag tag) {
    switch (tag) {
    case MYDB_TOTAL_RECORDS:
        return db->total_records;
    case MYDB_BAD_RECORDS:
        return db->bad_records;
    case MYDB_LIMIT_RECORDS:
        return db->limit_records;
    default:
        bad_tag("mydb_get");
        return -1;
    }
}

int mydb_set(mydb_opaque db, mydb_tag tag, std::string_view name, std::string_view value) {
    if (tag != MYDB_RESOURCE) {
        bad_tag("mydb_set");
        return -1;
    }
    db->modified = 1;
    if (MYDB_RECORD* r = lookup(db, name)) {
        // The value changes in place, so a pointer that mydb_get returned for it earlier may no
        // longer be valid.
        r->value.assign(value);
        r->modified = 1;
        return 0;
    }
    auto r = std::make_unique<MYDB_RECORD>();
    r->name = full_name(db, name);
    r->value.assign(value);
    r->modified = 1;
    // The record goes to the front of both lists, so a lookup finds it without a rebuild. Its raw
    // pointer is taken before ownership moves into db->records.
    r->next_in_resource = db->resource_records;
    db->resource_records = r.get();
    r->next = std::move(db->records);
    db->records = std::move(r);
    ++db->total_records;
    return 0;
}

int mydb_set(mydb_opaque db, mydb_tag tag, const char* text) {
    switch (tag) {
    case MYDB_FILENAME:
        if (text)
            db->filename = text;
        else
            db->filename.reset();
        return 0;
    case MYDB_RESOURCE_TYPE:
        if (text)
            db->resource_type = text;
        else
            db->resource_type.reset();
        // Must follow the assignment, as it filters by the new type. After nullptr the type counts
        // as empty and every record is listed.
        rebuild_resource_list(db);
        return 0;
    default:
        bad_tag("mydb_set");
        return -1;
    }
}

int mydb_set(mydb_opaque db, mydb_tag tag, int flag) {
    if (tag != MYDB_APPEND) {
        bad_tag("mydb_set");
        return -1;
    }
    db->append = flag;
    return 0;
}

int mydb_write(mydb_opaque db, std::initializer_list<mydb_param> params) {
    const char* file = db->filename ? db->filename->c_str() : nullptr;
    std::string_view type = type_of(db);
    // Overrides apply to this write only, and the last one given for a tag wins.
    for (const mydb_param& p : params) {
        if (p.tag == MYDB_FILENAME) {
            if (p.value) file = p.value;
        } else if (p.tag == MYDB_RESOURCE_TYPE) {
            if (p.value) type = p.value;
        } else {
            std::printf("write parameter error\n");
        }
    }
    // Mode "w" empties an existing file at once, even when no record matches the type.
    std::FILE* fp = file ? std::fopen(file, db->append ? "a" : "w") : nullptr;
    if (!fp) {
        mydb_errno = 2;
        return -1;
    }
    // Records go out newest first: a file read as A, B, C is written as C, B, A.
    for (const MYDB_RECORD* r = db->records.get(); r; r = r->next.get())
        if (matches_for_write(r->name, type))
            std::fprintf(fp, "%s:\t%s\n", r->name.c_str(), r->value.c_str());
    // A full disk shows only when the buffered lines reach the file.
    bool failed = std::ferror(fp) != 0;
    if (std::fclose(fp) != 0) failed = true;
    if (failed) {
        mydb_errno = 3;
        return -1;
    }
    return 0;
}

// The handle can be used again afterwards; the append flag keeps its setting.
void mydb_free(mydb_opaque db) {
    if (!db) return;
    db->resource_records = nullptr;
    db->records.reset();
    db->filename.reset();
    db->resource_type.reset();
    db->total_records = 0;
    db->limit_records = 0;
    db->bad_records = 0;
    db->modified = 0;
}

// Accepts null, since mydb_free returns at once and deleting null does nothing.
void mydb_destroy(mydb_opaque db) {
    mydb_free(db);
    delete db;
}

void mydb_print_records(mydb_opaque db) {
    auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : "(null)"; };
    std::printf("\nfilename: %s\nresource_type: %s\ntotal_records: %d\nbad_records: %d\n"
                "limit_records: %d\n\n",
                text(db->filename), text(db->resource_type), db->total_records, db->bad_records,
                db->limit_records);
    for (const MYDB_RECORD* r = db->resource_records; r; r = r->next_in_resource)
        std::printf("%s  %s\n", r->name.c_str(), r->value.c_str());
}
