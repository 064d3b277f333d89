// File services: create, open with access modes, read and write at the
// handle's position, truncation by a 0-byte write, duplicate, size, delete,
// the handle table, the errno table and the cost of each service in calls.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "dos/errors.h"
#include "dos_test_util.h"

namespace {

using namespace dos;
using dostest::DosTest;
using dostest::GetFile;
using dostest::PutFile;

// Adds nothing to DosTest but depends on it: counters start at zero for each case, so exact counts
// can be asserted, and handles a case leaves open are closed in TearDown, before the temporary
// directory goes.
class FilesTest : public DosTest {};

TEST_F(FilesTest, CreateWriteReadBackAndTruncateExisting) {
  Handle h = kNoHandle;
  ASSERT_EQ(CreateFile(Path("a.dat"), h), kOk);
  // DOS keeps handles 0 to 4 for its standard devices, so the first handle a file can get is 5.
  EXPECT_GE(h, 5);
  uint32_t done = 0;
  ASSERT_EQ(WriteFile(h, "hello world", 11, done), kOk);
  EXPECT_EQ(done, 11u);
  uint32_t pos = 0;
  ASSERT_EQ(SeekFile(h, 6, Whence::kStart, pos), kOk);
  char buf[16] = {};
  // Asks for 16 bytes at position 6 of an 11-byte file, so only 11 - 6 = 5 arrive. A short read
  // still returns kOk; only done tells the caller how much of buf is valid.
  ASSERT_EQ(ReadFile(h, buf, sizeof buf, done), kOk);
  EXPECT_EQ(done, 5u);  // short at end of file
  EXPECT_EQ(std::string(buf, done), "world");
  // The position moves by the bytes transferred, 6 + 5 = 11, not by the 16 asked for.
  ASSERT_EQ(FilePosition(h, pos), kOk);
  EXPECT_EQ(pos, 11u);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(GetFile(Path("a.dat")), "hello world");

  // Creating again truncates.
  ASSERT_EQ(CreateFile(Path("a.dat"), h), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(GetFile(Path("a.dat")), "");
}

// "Create new file": made only when no file of the name exists in any
// case; an existing one is left exactly as it is.
TEST_F(FilesTest, CreateNewFileClaimsOnlyAMissingName) {
  Handle h = kNoHandle;
  ASSERT_EQ(CreateNewFile(Path("NEW.DAT"), h), kOk);
  uint32_t done = 0;
  ASSERT_EQ(WriteFile(h, "abc", 3, done), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(CreateNewFile(Path("NEW.DAT"), h), kFileExists);
  EXPECT_EQ(CreateNewFile(Path("new.dat"), h), kFileExists);  // another case
  EXPECT_EQ(GetFile(Path("NEW.DAT")), "abc");
  // A missing directory has its own error, so a caller can tell a name already taken from a place
  // that does not exist.
  EXPECT_EQ(CreateNewFile(Path("NO-SUCH-DIR/X.DAT"), h), kPathNotFound);
}

#ifndef _WIN32
// A symbolic link at the name: CreateFile follows it (the database files may
// be links a sysop made on purpose), CreateFileNoFollow and
// OpenForRewriteNoFollow refuse it whatever it points at and whatever case
// it has, and neither touches nor makes the target.
TEST_F(FilesTest, CreateFileNoFollowRefusesASymbolicLink) {
  // Serves twice: as the target of the directory link, and at the end of the loop as a plain
  // directory given to the open itself.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // In the last two rows link and name differ only in case, so the link has to be found by a
  // search that ignores case; a check of the exact name alone would miss it.
  struct Case {
    const char* what;
    const char* link;    // made in the test directory
    const char* target;  // relative to it
    const char* name;    // given to the create
  } cases[] = {
      {"link to a file", "OUT.TXT", "target.txt", "OUT.TXT"},
      {"dangling link", "OUT.TXT", "nothing.txt", "OUT.TXT"},
      {"link to a directory", "OUT.TXT", "dir", "OUT.TXT"},
      {"link in another case", "out.txt", "target.txt", "OUT.TXT"},
      {"dangling link in another case", "out.txt", "nothing.txt", "OUT.TXT"},
  };
  // Both functions have the same signature, so one loop puts them through the same checks. The
  // flag truncates holds the one difference expected: what becomes of the contents of an existing
  // file.
  const struct {
    const char* what;
    DosError (*open)(std::string_view, Handle&, bool&);
    bool truncates;
  } opens[] = {
      {"CreateFileNoFollow", CreateFileNoFollow, true},
      {"OpenForRewriteNoFollow", OpenForRewriteNoFollow, false},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.what);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Written afresh for each row, so a target damaged in one row cannot affect the next.
      PutFile(Path("target.txt"), "keep me");
      // The target text is stored as given and resolved from the directory of the link, so
      // "target.txt" means the file in the test directory, not one in the working directory.
      ASSERT_EQ(symlink(c.target, Path(c.link).c_str()), 0);
      Handle h = kNoHandle;
      bool link = false;
      EXPECT_EQ(o.open(Path(c.name), h, link), kAccessDenied);
      EXPECT_TRUE(link);
      EXPECT_EQ(h, kNoHandle);
      EXPECT_EQ(GetFile(Path("target.txt")), "keep me");
      // Matters for the dangling rows: an ordinary create that followed the link would make
      // nothing.txt.
      EXPECT_FALSE(testsupport::Exists(Path("nothing.txt")));
      // unlink removes the link and not its target. Without it the symlink call of the next row
      // would fail, as the name would be taken.
      ASSERT_EQ(unlink(Path(c.link).c_str()), 0);
    }
    // No link: created, or opened in place (truncated by CreateFileNoFollow,
    // as CreateFile does; kept by OpenForRewriteNoFollow).
    Handle h = kNoHandle;
    // Starts as true, where the loop above started with false, so each expectation shows that the
    // call sets the flag itself and does not just leave the old value.
    bool link = true;
    ASSERT_EQ(o.open(Path("OUT.TXT"), h, link), kOk);
    EXPECT_FALSE(link);
    uint32_t done = 0;
    ASSERT_EQ(WriteFile(h, "new", 3, done), kOk);
    ASSERT_EQ(CloseFile(h), kOk);
    EXPECT_EQ(GetFile(Path("OUT.TXT")), "new");
    PutFile(Path("old.txt"), "old contents");
    ASSERT_EQ(o.open(Path("OLD.TXT"), h, link), kOk);  // found in another case
    ASSERT_EQ(CloseFile(h), kOk);
    EXPECT_EQ(GetFile(Path("old.txt")), o.truncates ? "" : "old contents");
    // The open has to use old.txt as it is spelled on disk, not make a second file beside it.
    EXPECT_FALSE(testsupport::Exists(Path("OLD.TXT")));
    ASSERT_EQ(unlink(Path("old.txt").c_str()), 0);
    // OUT.TXT must be gone before the second entry of opens runs, since its first row makes a link
    // of that name.
    ASSERT_EQ(unlink(Path("OUT.TXT").c_str()), 0);
    // Other failures are CreateFile's, and say nothing of a link.
    EXPECT_EQ(o.open(Path("nodir/OUT.TXT"), h, link), kPathNotFound);
    EXPECT_FALSE(link);
    // A directory gives the same kAccessDenied as a link does, so the flag is all that tells the
    // two refusals apart.
    EXPECT_EQ(o.open(Path("dir"), h, link), kAccessDenied);
    EXPECT_FALSE(link);
  }
  Handle h = kNoHandle;
  // CreateFile itself still follows a link.
  ASSERT_EQ(symlink("target.txt", Path("LINK.DAT").c_str()), 0);
  // target.txt still holds "keep me" from the last row, so finding it empty afterwards proves that
  // the create went through the link.
  ASSERT_EQ(CreateFile(Path("LINK.DAT"), h), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  EXPECT_EQ(GetFile(Path("target.txt")), "");
}

#else
TEST_F(FilesTest, CreateFileNoFollowRefusesASymbolicLink) {
  GTEST_SKIP() << "POSIX symbolic links (symlink); making one on Windows needs a privilege the "
                  "tests do not have";
}
#endif

TEST_F(FilesTest, ZeroByteWriteTruncatesAtThePosition) {
  PutFile(Path("t.dat"), "0123456789");
  Handle h;
  ASSERT_EQ(OpenFile(Path("t.dat"), Access::kReadWrite, Sharing::kDenyNone, h), kOk);
  uint32_t pos, done, size;
  ASSERT_EQ(SeekFile(h, 4, Whence::kStart, pos), kOk);
  // With a length of 0 there is no data to read, so a null buffer is accepted. The ten bytes are
  // cut at position 4, which leaves "0123".
  ASSERT_EQ(WriteFile(h, nullptr, 0, done), kOk);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(GetFile(Path("t.dat")), "0123");
  // Beyond the end the same call extends the file with zeros.
  ASSERT_EQ(SeekFile(h, 6, Whence::kStart, pos), kOk);
  ASSERT_EQ(WriteFile(h, "", 0, done), kOk);
  // The length 6 is given because a string built from the literal alone would end at the first
  // zero byte and compare as "0123".
  EXPECT_EQ(GetFile(Path("t.dat")), std::string("0123\0\0", 6));
  ASSERT_EQ(FileSize(h, size), kOk);
  EXPECT_EQ(size, 6u);
}

TEST_F(FilesTest, AccessModesAreEnforcedAndRecorded) {
  PutFile(Path("m.dat"), "abc");
  Handle r, w;
  ASSERT_EQ(OpenFile(Path("m.dat"), Access::kRead, Sharing::kDenyNone, r), kOk);
  ASSERT_EQ(OpenFile(Path("m.dat"), Access::kWrite, Sharing::kCompatibility, w), kOk);
  // Starts at 99 so that the 0 expected below shows a refused write clearing the count.
  uint32_t done = 99;
  char buf[4];
  EXPECT_EQ(WriteFile(r, "x", 1, done), kAccessDenied);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(WriteFile(r, "", 0, done), kAccessDenied);  // no truncation either
  EXPECT_EQ(ReadFile(w, buf, 1, done), kAccessDenied);
  EXPECT_EQ(GetFile(Path("m.dat")), "abc");

  HandleInfo info = DescribeHandle(r);
  EXPECT_TRUE(info.open);
  EXPECT_EQ(info.access, Access::kRead);
  EXPECT_EQ(info.sharing, Sharing::kDenyNone);
  EXPECT_EQ(info.path, Path("m.dat"));
  // Holds even though this handle was opened for reading only.
  EXPECT_TRUE(info.exclusiveLocks);
  info = DescribeHandle(w);
  EXPECT_EQ(info.access, Access::kWrite);
  EXPECT_EQ(info.sharing, Sharing::kCompatibility);
  // DOS numbers its access modes 0 for read, 1 for write and 2 for both, so 3 is none of them. The
  // file exists, so the refusal can only concern the mode.
  EXPECT_EQ(OpenFile(Path("m.dat"), static_cast<Access>(3), Sharing::kDenyNone, r), kInvalidAccess);
}

// Seeks from the start or the current position cost no counted call; they only set where the next
// transfer takes place. A seek plus a read or write is therefore one call in all, and code that
// relies on this cost would slow down if a seek began to count.
TEST_F(FilesTest, PositionedReadAndWriteCostOneCallAndNeverSeek) {
  PutFile(Path("p.dat"), std::string(4096, 'x'));
  Handle h;
  ASSERT_EQ(OpenFile(Path("p.dat"), Access::kReadWrite, Sharing::kDenyNone, h), kOk);
  EXPECT_EQ(Counters().opens, 1u);
  // The name is given in its exact case, so the open succeeds without a directory search.
  EXPECT_EQ(Counters().nameSearches, 0u);
  ResetCounters();
  uint32_t pos, done;
  char page[512];
  ASSERT_EQ(SeekFile(h, 1024, Whence::kStart, pos), kOk);
  ASSERT_EQ(ReadFile(h, page, sizeof page, done), kOk);
  EXPECT_EQ(Counters().reads, 1u);
  ASSERT_EQ(SeekFile(h, 2048, Whence::kStart, pos), kOk);
  ASSERT_EQ(WriteFile(h, page, sizeof page, done), kOk);
  EXPECT_EQ(Counters().writes, 1u);
  // The write left the position at 2048 + 512 = 2560, so going back 512 gives 2048.
  ASSERT_EQ(SeekFile(h, -512, Whence::kCurrent, pos), kOk);
  EXPECT_EQ(pos, 2048u);
  EXPECT_EQ(Counters().seeks, 0u);
  EXPECT_EQ(Counters().sizes, 0u);
  // The file has 4096 bytes, so the result is 4096 - 10 = 4086.
  ASSERT_EQ(SeekFile(h, -10, Whence::kEnd, pos), kOk);
  EXPECT_EQ(pos, 4086u);
  EXPECT_EQ(Counters().sizes, 1u);  // from the end the file is measured
  // 4086 - 5000 is below zero, and a position before the start of the file is refused.
  EXPECT_EQ(SeekFile(h, -5000, Whence::kCurrent, pos), kSeekError);
  ASSERT_EQ(FilePosition(h, pos), kOk);
  EXPECT_EQ(pos, 4086u);  // a refused seek leaves the position
}

// Measuring a file moves its position, so a caller that goes on reading or writing elsewhere must
// seek again after FileSize.
TEST_F(FilesTest, FileSizeLeavesThePositionAtTheEnd) {
  PutFile(Path("s.dat"), "12345");
  Handle h;
  ASSERT_EQ(OpenFile(Path("s.dat"), Access::kReadWrite, Sharing::kDenyNone, h), kOk);
  uint32_t size, pos, done;
  ASSERT_EQ(FileSize(h, size), kOk);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(FilePosition(h, pos), kOk);
  EXPECT_EQ(pos, 5u);
  // Goes in at position 5 and so appends. Had FileSize put the position back to 0, the file would
  // read "62345".
  ASSERT_EQ(WriteFile(h, "6", 1, done), kOk);
  EXPECT_EQ(GetFile(Path("s.dat")), "123456");
}

TEST_F(FilesTest, DuplicateStartsAtThePositionAndOutlivesTheOriginal) {
  PutFile(Path("d.dat"), "abcdef");
  Handle h, d;
  ASSERT_EQ(OpenFile(Path("d.dat"), Access::kRead, Sharing::kDenyNone, h), kOk);
  uint32_t pos, done;
  ASSERT_EQ(SeekFile(h, 2, Whence::kStart, pos), kOk);
  // The duplicate takes the access mode and the current position, 2, from the original. Its read
  // below returns bytes 2 and 3, "cd", although the original is closed by then.
  ASSERT_EQ(DuplicateHandle(h, d), kOk);
  EXPECT_NE(d, h);
  EXPECT_EQ(DescribeHandle(d).access, Access::kRead);
  ASSERT_EQ(CloseFile(h), kOk);
  char buf[8];
  ASSERT_EQ(ReadFile(d, buf, 2, done), kOk);
  EXPECT_EQ(std::string(buf, done), "cd");
  EXPECT_EQ(Counters().duplicates, 1u);
}

TEST_F(FilesTest, InvalidHandlesAreRefused) {
  Handle h;
  PutFile(Path("c.dat"), "x");
  ASSERT_EQ(OpenFile(Path("c.dat"), Access::kRead, Sharing::kDenyNone, h), kOk);
  ASSERT_EQ(CloseFile(h), kOk);
  char buf[1];
  uint32_t done, pos;
  // One value for each way to be invalid: a handle already closed, a negative one, three from the
  // device range below 5, 255 just past the last usable handle 254, and one far outside the table.
  for (Handle bad : {h, Handle{-1}, Handle{0}, Handle{1}, Handle{4}, Handle{255}, Handle{3000}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ReadFile(bad, buf, 1, done), kInvalidHandle);
    EXPECT_EQ(WriteFile(bad, buf, 1, done), kInvalidHandle);
    EXPECT_EQ(CloseFile(bad), kInvalidHandle);
    EXPECT_EQ(SeekFile(bad, 0, Whence::kStart, pos), kInvalidHandle);
    EXPECT_EQ(FileSize(bad, pos), kInvalidHandle);
    EXPECT_EQ(CommitFileData(bad), kInvalidHandle);
    EXPECT_EQ(LockRegion(bad, 0, 1), kInvalidHandle);
    // DescribeHandle returns no error code; open being false is its answer for a bad handle.
    EXPECT_FALSE(DescribeHandle(bad).open);
  }
}

TEST_F(FilesTest, HandleTableRunsOutWithTooManyOpenFiles) {
  PutFile(Path("many.dat"), "x");
  int opened = 0;
  Handle h;
  DosError e;
  while ((e = OpenFile(Path("many.dat"), Access::kRead, Sharing::kDenyNone, h)) == kOk) {
    ++opened;
    // Stops the loop if the table never reports being full.
    ASSERT_LT(opened, 1000);
  }
  EXPECT_EQ(e, kTooManyOpenFiles);
  // 254 - 5 + 1 = 250.
  EXPECT_EQ(opened, 250);  // handles 5..254
  EXPECT_EQ(CreateFile(Path("other.dat"), h), kTooManyOpenFiles);
  // The full table has to be noticed before the file is made, or a failed create would leave an
  // empty file behind.
  EXPECT_FALSE(testsupport::Exists(Path("other.dat")));
  // Frees one handle in the middle of a full table, so the next open has to find that gap.
  ASSERT_EQ(CloseFile(77), kOk);
  ASSERT_EQ(OpenFile(Path("many.dat"), Access::kRead, Sharing::kDenyNone, h), kOk);
  EXPECT_EQ(h, 77);  // the lowest free handle, as DOS gives it
}

TEST_F(FilesTest, FailuresCarryDosErrorNumbers) {
  Handle h;
  ASSERT_EQ(dostest::MakeDir(Path("sub")), 0);
  PutFile(Path("plain"), "x");
  // A missing last part of the name gives kFileNotFound, a missing directory before it
  // kPathNotFound. A plain file used as a directory, as in plain/x.dat, counts as the latter.
  EXPECT_EQ(OpenFile(Path("missing.dat"), Access::kRead, Sharing::kDenyNone, h), kFileNotFound);
  EXPECT_EQ(OpenFile(Path("nodir/x.dat"), Access::kRead, Sharing::kDenyNone, h), kPathNotFound);
  EXPECT_EQ(OpenFile(Path("plain/x.dat"), Access::kRead, Sharing::kDenyNone, h), kPathNotFound);
  EXPECT_EQ(CreateFile(Path("nodir/x.dat"), h), kPathNotFound);
  EXPECT_EQ(OpenFile(Path("sub"), Access::kReadWrite, Sharing::kDenyNone, h), kAccessDenied);
  EXPECT_EQ(CreateFile(Path("sub"), h), kAccessDenied);
  EXPECT_EQ(DeleteFile(Path("missing.dat")), kFileNotFound);
  EXPECT_EQ(DeleteFile(Path("nodir/missing.dat")), kPathNotFound);
  EXPECT_EQ(DeleteFile(Path("sub")), kAccessDenied);
  EXPECT_EQ(OpenFile("", Access::kRead, Sharing::kDenyNone, h), kFileNotFound);
  // The length 3 keeps the zero byte inside the name. Passed on as a C string it would end there
  // and mean the file "a", so such a name is refused.
  EXPECT_EQ(OpenFile(std::string_view("a\0b", 3), Access::kRead, Sharing::kDenyNone, h),
            kPathNotFound);
}

TEST_F(FilesTest, DeleteAndExists) {
  PutFile(Path("gone.dat"), "x");
  EXPECT_TRUE(FileExists(Path("gone.dat")));
  EXPECT_FALSE(FileExists(dir_));  // a directory is not a file
  ASSERT_EQ(DeleteFile(Path("gone.dat")), kOk);
  // Looked up past the layer first, then through it, so a wrong FileExists cannot hide a delete
  // that did nothing.
  EXPECT_FALSE(testsupport::Exists(Path("gone.dat")));
  EXPECT_FALSE(FileExists(Path("gone.dat")));
}

TEST_F(FilesTest, CommitAndVersion) {
  Handle h;
  uint32_t done;
  ASSERT_EQ(CreateFile(Path("c.dat"), h), kOk);
  ASSERT_EQ(WriteFile(h, "x", 1, done), kOk);
  ASSERT_EQ(CommitFileData(h), kOk);
  EXPECT_EQ(Counters().commits, 1u);
  DosVersion v = GetDosVersion();
  // Major times 100 plus minor makes versions comparable: 3.30 gives 330 and 6.22 gives 622. DOS
  // 3.30 is the version that brought the commit call.
  EXPECT_GE(v.major * 100 + v.minor, 330);
}

#ifndef _WIN32
// The one errno table, row by row.
TEST(ErrnoTable, MapsEveryErrnoOfTheLayer) {
  // The context is part of the key because errno alone does not decide: EIO becomes a read fault,
  // a write fault or a general failure, and EROFS means write protected only during a write.
  struct Row {
    int err;
    IoContext context;
    DosError expected;
  };
  // EAGAIN and EWOULDBLOCK are the same number on Linux, so their two rows check one mapping
  // there; both are listed because POSIX lets them differ.
  const Row rows[] = {
      {ENOENT, IoContext::kOther, kFileNotFound},
      {ENOTDIR, IoContext::kOther, kPathNotFound},
      {ENAMETOOLONG, IoContext::kOther, kPathNotFound},
      {ELOOP, IoContext::kOther, kPathNotFound},
      {EMFILE, IoContext::kOther, kTooManyOpenFiles},
      {ENFILE, IoContext::kOther, kTooManyOpenFiles},
      {EACCES, IoContext::kOther, kAccessDenied},
      {EPERM, IoContext::kOther, kAccessDenied},
      {EISDIR, IoContext::kOther, kAccessDenied},
      {EBADF, IoContext::kRead, kInvalidHandle},
      {ENOMEM, IoContext::kOther, kInsufficientMemory},
      {EROFS, IoContext::kWrite, kWriteProtected},
      {EROFS, IoContext::kOther, kAccessDenied},  // opening a file on a read-only mount
      {EAGAIN, IoContext::kOther, kLockViolation},
      {EWOULDBLOCK, IoContext::kOther, kLockViolation},
      {ENOLCK, IoContext::kOther, kSharingBufferExceeded},
      {EBUSY, IoContext::kOther, kSharingViolation},
      {ENOSPC, IoContext::kWrite, kDiskFull},
      {EDQUOT, IoContext::kWrite, kDiskFull},
      {EEXIST, IoContext::kOther, kFileExists},
      {EIO, IoContext::kRead, kReadFault},
      {EIO, IoContext::kWrite, kWriteFault},
      {EIO, IoContext::kOther, kGeneralFailure},
      {ENXIO, IoContext::kRead, kDriveNotReady},
      {ENOMEDIUM, IoContext::kOther, kDriveNotReady},
      {ESTALE, IoContext::kRead, kDriveNotReady},
      {ETIMEDOUT, IoContext::kWrite, kDriveNotReady},
      {ENOTCONN, IoContext::kOther, kDriveNotReady},
      {EHOSTDOWN, IoContext::kOther, kDriveNotReady},
      {ENODEV, IoContext::kOther, kDriveNotReady},
      {ESPIPE, IoContext::kOther, kSeekError},
      {EINVAL, IoContext::kOther, kInvalidFunction},
      {EXDEV, IoContext::kOther, kGeneralFailure},  // not listed: general failure
  };
  for (const Row& row : rows) {
    // Names the errno in the failure message, as all rows share one expectation.
    SCOPED_TRACE(std::strerror(row.err));
    EXPECT_EQ(FromErrno(row.err, row.context), row.expected);
  }
  EXPECT_EQ(FromErrno(ENOENT), kFileNotFound);
  // Lock and sharing violations can pass once another program lets go of the file. Together with
  // the table this makes EAGAIN and EBUSY temporary, but EACCES and a drive that is not ready
  // lasting.
  EXPECT_TRUE(IsTemporary(kLockViolation));
  EXPECT_TRUE(IsTemporary(kSharingViolation));
  EXPECT_FALSE(IsTemporary(kAccessDenied));
  EXPECT_FALSE(IsTemporary(kDriveNotReady));
}

#else
// Has the same suite and case name as the POSIX test, so the run on Windows lists it as skipped.
TEST(ErrnoTable, MapsEveryErrnoOfTheLayer) {
  GTEST_SKIP()
      << "the errno table is the POSIX side; Windows errors go through dos/win32/errors.cc";
}
#endif

}  // namespace
