/* The SQLite anchor of the benchmark: one small program, linked statically
 * against libsqlite3, that does in one run what one utility run does to the
 * user database, on a table of the same rows:
 *
 *   sqlite_anchor build  DB ALLUSERS.DAT MESSAGES   the table from a filled set
 *   sqlite_anchor lookup DB NAME OUT                one user's row into a file
 *   sqlite_anchor insert DB NAME RECLEN             a new user
 *   sqlite_anchor update DB NAME RECLEN             one user's record changed
 *   sqlite_anchor delete DB NAME                    one user removed
 *   sqlite_anchor post   DB FROM TO                 a message stored and the
 *                                                   recipient's row marked,
 *                                                   in one transaction
 *
 * Every change runs with journal_mode=DELETE and synchronous=FULL: a
 * rollback journal committed before the database is written, as durable as
 * a journaled host database. Exit codes: 0 done, 2 no such row, 1 failure
 * (said on stderr).
 *
 * The table is built from the data file of a freshly filled ALLUSERS (no
 * record on its free chain): its header gives the high-water (offset 8) and
 * the record length (offset 12); each record r at r x R holds the user's
 * name (counted string at 4), level (at 124) and second name (at 310). The
 * whole record goes into the row as a blob, so a row carries what the
 * record carries; the name has a unique index, as key 1 indexes it. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

static int Fail(sqlite3* db, const char* what) {
  fprintf(stderr, "sqlite_anchor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "cannot open");
  return 1;
}

static sqlite3* Open(const char* path, int flags) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) {
    Fail(db, path);
    exit(1);
  }
  return db;
}

/* The durability of every change: a rollback journal, committed. */
static int Durable(sqlite3* db) {
  return sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", NULL, NULL, NULL);
}

static uint32_t U32At(const unsigned char* b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/* The counted string at `at` with capacity `cap`, as a C string in `out`. */
static const char* CountedAt(const unsigned char* rec, size_t at, size_t cap, char* out) {
  size_t n = rec[at] <= cap ? rec[at] : cap;
  memcpy(out, rec + at + 1, n);
  out[n] = 0;
  return out;
}

/* A record's worth of bytes for the rows the benchmark adds or rewrites. */
static unsigned char* RecordBlob(int length) {
  unsigned char* b = malloc((size_t)length);
  for (int i = 0; i < length; ++i) b[i] = (unsigned char)(0xA5 ^ i);
  return b;
}

static int Build(const char* path, const char* users, int messages) {
  FILE* f = fopen(users, "rb");
  if (!f) return Fail(NULL, users);
  unsigned char header[21];
  if (fread(header, 1, sizeof header, f) != sizeof header) return Fail(NULL, users);
  const uint32_t high = U32At(header + 8);
  const uint32_t length = U32At(header + 12);
  if (length < 336 || length > 65536) return Fail(NULL, "record length");
  remove(path);
  sqlite3* db = Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_exec(db,
                   "PRAGMA journal_mode=DELETE;"
                   "CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL, level TEXT,"
                   " second TEXT, newmail INTEGER NOT NULL DEFAULT 0, rec BLOB);"
                   "CREATE TABLE messages(id INTEGER PRIMARY KEY, from_name TEXT, to_name TEXT,"
                   " subject TEXT, body BLOB);"
                   "BEGIN;",
                   NULL, NULL, NULL) != SQLITE_OK)
    return Fail(db, "create");
  sqlite3_stmt* add = NULL;
  if (sqlite3_prepare_v2(db, "INSERT INTO users(id, name, level, second, rec) VALUES(?,?,?,?,?)",
                         -1, &add, NULL) != SQLITE_OK)
    return Fail(db, "prepare");
  unsigned char* rec = malloc(length);
  char name[32], level[16], second[32];
  for (uint32_t r = 1; r <= high; ++r) {
    if (fseek(f, (long)r * (long)length, SEEK_SET) != 0 || fread(rec, 1, length, f) != length)
      return Fail(NULL, users);
    sqlite3_bind_int64(add, 1, r);
    sqlite3_bind_text(add, 2, CountedAt(rec, 4, 25, name), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, CountedAt(rec, 124, 10, level), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 4, CountedAt(rec, 310, 25, second), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(add, 5, rec, (int)length, SQLITE_TRANSIENT);
    if (sqlite3_step(add) != SQLITE_DONE) return Fail(db, "insert");
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  fclose(f);
  /* Messages of about the size a fill gives them. */
  sqlite3_stmt* post = NULL;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages(from_name, to_name, subject, body)"
                         " VALUES('SENDER', 'RECIPIENT', 'A SUBJECT OF SOME WORDS', ?)",
                         -1, &post, NULL) != SQLITE_OK)
    return Fail(db, "prepare");
  unsigned char* body = RecordBlob(1200);
  for (int m = 0; m < messages; ++m) {
    sqlite3_bind_blob(post, 1, body, 1000 + m % 400, SQLITE_STATIC);
    if (sqlite3_step(post) != SQLITE_DONE) return Fail(db, "insert message");
    sqlite3_reset(post);
  }
  sqlite3_finalize(post);
  if (sqlite3_exec(db, "COMMIT; CREATE UNIQUE INDEX users_name ON users(name);", NULL, NULL,
                   NULL) != SQLITE_OK)
    return Fail(db, "index");
  sqlite3_close(db);
  return 0;
}

static int Lookup(const char* path, const char* name, const char* out) {
  sqlite3* db = Open(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v2(db,
                         "SELECT id, name, level, second, newmail, rec FROM users WHERE name = ?",
                         -1, &s, NULL) != SQLITE_OK)
    return Fail(db, "prepare");
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  const int step = sqlite3_step(s);
  if (step == SQLITE_DONE) return 2;
  if (step != SQLITE_ROW) return Fail(db, "select");
  FILE* f = fopen(out, "wb");
  if (!f) return Fail(db, out);
  for (int c = 0; c < 5; ++c) fprintf(f, "%s\r\n", (const char*)sqlite3_column_text(s, c));
  fwrite(sqlite3_column_blob(s, 5), 1, (size_t)sqlite3_column_bytes(s, 5), f);
  if (fclose(f) != 0) return Fail(db, out);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return 0;
}

/* One statement with text and blob parameters, in its own transaction. */
static int Change(const char* path, const char* sql, const char* name, int length) {
  sqlite3* db = Open(path, SQLITE_OPEN_READWRITE);
  if (Durable(db) != SQLITE_OK) return Fail(db, "pragma");
  sqlite3_stmt* s = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &s, NULL) != SQLITE_OK) return Fail(db, "prepare");
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  unsigned char* rec = length > 0 ? RecordBlob(length) : NULL;
  if (rec) sqlite3_bind_blob(s, 2, rec, length, SQLITE_STATIC);
  unsigned char* other = NULL;
  if (rec && sqlite3_bind_parameter_count(s) >= 3) {
    /* The update's second record: its first byte differs from the first's. */
    other = RecordBlob(length);
    other[0] ^= 0xFF;
    sqlite3_bind_blob(s, 3, other, length, SQLITE_STATIC);
  }
  if (sqlite3_step(s) != SQLITE_DONE) return Fail(db, "change");
  const int changed = sqlite3_changes(db);
  sqlite3_finalize(s);
  sqlite3_close(db);
  free(rec);
  free(other);
  return changed == 1 ? 0 : 2;
}

static int Post(const char* path, const char* from, const char* to) {
  sqlite3* db = Open(path, SQLITE_OPEN_READWRITE);
  if (Durable(db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL) != SQLITE_OK)
    return Fail(db, "begin");
  sqlite3_stmt* add = NULL;
  sqlite3_stmt* mark = NULL;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO messages(from_name, to_name, subject, body)"
                         " VALUES(?1, ?2, 'Benchmark post', ?3)",
                         -1, &add, NULL) != SQLITE_OK ||
      /* The mark alternates between 1 and 2: a row left as it was would be
       * no change for SQLite, which writes nothing for it, while the host
       * rewrites the recipient's record with every post. */
      sqlite3_prepare_v2(db, "UPDATE users SET newmail = 3 - max(newmail, 1) WHERE name = ?", -1,
                         &mark, NULL) != SQLITE_OK)
    return Fail(db, "prepare");
  unsigned char* body = RecordBlob(600);
  sqlite3_bind_text(add, 1, from, -1, SQLITE_STATIC);
  sqlite3_bind_text(add, 2, to, -1, SQLITE_STATIC);
  sqlite3_bind_blob(add, 3, body, 600, SQLITE_STATIC);
  sqlite3_bind_text(mark, 1, to, -1, SQLITE_STATIC);
  if (sqlite3_step(add) != SQLITE_DONE || sqlite3_step(mark) != SQLITE_DONE)
    return Fail(db, "post");
  sqlite3_finalize(add);
  sqlite3_finalize(mark);
  if (sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) return Fail(db, "commit");
  sqlite3_close(db);
  free(body);
  return 0;
}

int main(int argc, char** argv) {
  const char* op = argc > 1 ? argv[1] : "";
  if (!strcmp(op, "build") && argc == 5) return Build(argv[2], argv[3], atoi(argv[4]));
  if (!strcmp(op, "lookup") && argc == 5) return Lookup(argv[2], argv[3], argv[4]);
  if (!strcmp(op, "insert") && argc == 5)
    return Change(argv[2], "INSERT INTO users(name, rec) VALUES(?1, ?2)", argv[3], atoi(argv[4]));
  if (!strcmp(op, "update") && argc == 5)
    /* Each run writes the record that differs from the stored one: SQLite
     * writes nothing at all (no journal, no sync) for a row rewritten with
     * the bytes it holds, which would make the update an empty transaction. */
    return Change(argv[2],
                  "UPDATE users SET rec = CASE WHEN rec = ?2 THEN ?3 ELSE ?2 END WHERE name = ?1",
                  argv[3], atoi(argv[4]));
  if (!strcmp(op, "delete") && argc == 4)
    return Change(argv[2], "DELETE FROM users WHERE name = ?1", argv[3], 0);
  if (!strcmp(op, "post") && argc == 5) return Post(argv[2], argv[3], argv[4]);
  fprintf(stderr,
          "usage: sqlite_anchor build DB ALLUSERS.DAT MESSAGES | lookup DB NAME OUT |\n"
          "       insert DB NAME RECLEN | update DB NAME RECLEN | delete DB NAME |\n"
          "       post DB FROM TO\n");
  return 1;
}
