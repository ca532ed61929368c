// The settings database: a list of "name: value" records read from
// settings files, narrowed to one resource type (a name prefix such as
// "velkor.setup"), looked up and changed by short name, and written back.
//
// Calling order: mydb_create; mydb_open (reading) or
// mydb_set(db, MYDB_FILENAME, file) (writing a new file);
// mydb_set(db, MYDB_RESOURCE_TYPE, type) before any lookup or change by
// name; mydb_get / mydb_set(db, MYDB_RESOURCE, ...); mydb_write; mydb_free
// or mydb_destroy.
//
// One tag per mydb_get / mydb_set call; the overload used must suit the tag:
//   const char* mydb_get(db, MYDB_RESOURCE, name)     value of a short name, or nullptr
//   const char* mydb_get(db, MYDB_FILENAME)           or MYDB_RESOURCE_TYPE; nullptr when unset
//   int mydb_get_int(db, MYDB_TOTAL_RECORDS)          or MYDB_BAD_RECORDS, MYDB_LIMIT_RECORDS
//   int mydb_set(db, MYDB_RESOURCE, name, value)
//   int mydb_set(db, MYDB_FILENAME, file)             or MYDB_RESOURCE_TYPE, type (nullptr clears)
//   int mydb_set(db, MYDB_APPEND, flag)
//   int mydb_write(db, {{MYDB_FILENAME, "f"}, {MYDB_RESOURCE_TYPE, "t"}})
// A tag that an overload does not serve prints "bad mydb_get\n" or
// "bad mydb_set\n" on standard output; mydb_get then gives nullptr,
// mydb_get_int and mydb_set give -1.
//
// Before a resource type is set, lookups and changes by name behave as with
// the empty type: short names are full names and every record is searched,
// the first in file order answering. The resource list itself stays empty
// until the first MYDB_RESOURCE_TYPE.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

enum mydb_tag : int {
    MYDB_RESOURCE = 100,
    MYDB_FILENAME = 101,
    MYDB_RESOURCE_TYPE = 102,
    MYDB_TOTAL_RECORDS = 103,
    MYDB_BAD_RECORDS = 104,
    MYDB_LIMIT_RECORDS = 106,
    MYDB_APPEND = 107,
};

struct MYDB_RECORD {
    std::unique_ptr<MYDB_RECORD> next;       // next record in `records`; owns it
    MYDB_RECORD* next_in_resource = nullptr; // next record in `resource_records`
    std::string name;                        // full dotted name
    std::string value;
    int modified = 0; // 0 read from a file, 1 added or changed by mydb_set

    MYDB_RECORD() = default;
    MYDB_RECORD(const MYDB_RECORD&) = delete;
    MYDB_RECORD& operator=(const MYDB_RECORD&) = delete;
    ~MYDB_RECORD(); // releases the rest of the list without deep recursion
};

// Callers hold the handle as an opaque word; the fields are public for
// diagnostics and tests only.
struct MYDB_OBJ {
    std::optional<std::string> filename;      // the file opened last, or null
    std::optional<std::string> resource_type; // null until set
    int total_records = 0;
    int limit_records = 0;                // records put into the resource list at its last rebuild
    int bad_records = 0;                  // rejected lines of the files read
    int modified = 0;                     // set by every change through MYDB_RESOURCE
    int append = 0;                       // mydb_write appends instead of replacing
    std::unique_ptr<MYDB_RECORD> records; // every record, newest first
    MYDB_RECORD* resource_records = nullptr; // those of the resource type, in file order
};

using mydb_opaque = MYDB_OBJ*;

// A (tag, text) pair of mydb_write's list. A null text counts as not given.
struct mydb_param {
    mydb_tag tag;
    const char* value;
};

extern int mydb_errno;
extern const char* const mydb_errlist[];
extern const int mydb_nerr;

// A new, empty database, or nullptr with mydb_errno 1.
mydb_opaque mydb_create();

// Reads `file` into the database, adding to the records it holds; 1 on
// success. When the file cannot be read: mydb_errno 2, filename null, the
// records unchanged, -1.
int mydb_open(mydb_opaque db, const char* file);
inline int mydb_open(mydb_opaque db, const std::string& file) {
    return mydb_open(db, file.c_str());
}

// Reads settings lines from an open stream (what mydb_open does after
// opening the file); filename is left alone. 1, or -1 with mydb_errno 2
// on a read error, the records then unchanged.
int mydb_read_stream(mydb_opaque db, std::FILE* fp);

const char* mydb_get(mydb_opaque db, mydb_tag tag);
const char* mydb_get(mydb_opaque db, mydb_tag tag, std::string_view name);
int mydb_get_int(mydb_opaque db, mydb_tag tag);

int mydb_set(mydb_opaque db, mydb_tag tag, std::string_view name, std::string_view value);
int mydb_set(mydb_opaque db, mydb_tag tag, const char* text);
inline int mydb_set(mydb_opaque db, mydb_tag tag, const std::string& text) {
    return mydb_set(db, tag, text.c_str());
}
int mydb_set(mydb_opaque db, mydb_tag tag, int flag);

// Writes the records of one resource type (MYDB_FILENAME and
// MYDB_RESOURCE_TYPE in the list override the database's for this write).
// 0 when written; -1 with mydb_errno 2 when the file cannot be opened, or
// 3 when writing it fails.
int mydb_write(mydb_opaque db, std::initializer_list<mydb_param> params = {});

void mydb_free(mydb_opaque db);
void mydb_destroy(mydb_opaque db);
void mydb_print_records(mydb_opaque db);
