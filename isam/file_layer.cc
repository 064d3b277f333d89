// The file layer (its rules in isam/file_layer.h).
#include "isam/file_layer.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "dos/files.h"
#include "isam/status.h"

namespace isam {

namespace {

// Largest transfer handed to DOS in one call. kZeros has the same size, so a piece of zeros can
// always be taken from it whole.
constexpr uint32_t kPiece = 65520;
const uint8_t kZeros[kPiece] = {};

std::string_view NameOf(const FileRef& f) {
  return std::string_view(f.name.data());
}

bool SeekTo(FileRef& f, uint32_t offset) {
  uint32_t pos = 0;
  return CheckDos(DosService::kPosition, dos::SeekFile(f.handle, offset, dos::Whence::kStart, pos));
}

// Reads or writes `count` bytes at the position in pieces; false on failure.
bool ReadPieces(FileRef& f, uint8_t* buffer, uint32_t count) {
  // A count of 70000 goes out as 65520 and then 4480 bytes. A count of 0 makes no DOS call and
  // succeeds.
  while (count > 0) {
    uint32_t piece = std::min(count, kPiece);
    uint32_t done = 0;
    if (!CheckDos(DosService::kRead, dos::ReadFile(f.handle, buffer, piece, done))) return false;
    // DOS reports reading past the end of a file as success with a smaller count, so the count
    // itself has to be compared.
    if (done < piece) {
      RecordFailure(code::kShortRead);
      return false;
    }
    buffer += piece;
    count -= piece;
  }
  return true;
}

// With `zeros` set, `buffer` is never read or advanced and may be null; every piece then comes
// from the start of kZeros.
bool WritePieces(FileRef& f, const uint8_t* buffer, uint32_t count, bool zeros) {
  while (count > 0) {
    uint32_t piece = std::min(count, kPiece);
    uint32_t done = 0;
    const uint8_t* from = zeros ? kZeros : buffer;
    f.uncommitted = true;  // even a failing write may have put bytes there
    if (!CheckDos(DosService::kWrite, dos::WriteFile(f.handle, from, piece, done))) return false;
    // Set before the short-write check, because a partial write has already changed the file.
    if (done > 0) GetEngine().setWritten = true;
    if (done < piece) {
      RecordFailure(code::kShortWrite);
      return false;
    }
    if (!zeros) buffer += piece;
    count -= piece;
  }
  return true;
}

// CheckDos for a call that names a file: a refused access names the file
// (LastRefusal).
bool CheckNamed(DosService service, dos::DosError e, const char* name) {
  if (CheckDos(service, e)) return true;
  // The error is mapped again instead of reading the status: RecordFailure keeps an earlier code,
  // which may have nothing to do with this call.
  if (MapDosError(service, e) == code::kAccessDenied) NoteRefusal(code::kAccessDenied, name);
  return false;
}

}  // namespace

// The order of the tests matters. Under network type 2 a temporary error becomes kDosError before
// the switch can give it a more specific code. The same DOS error can also map differently by
// service: a missing path is kCreatePathNotFound on create but kFileNotFound on open and delete.
uint16_t MapDosError(DosService service, dos::DosError e) {
  if (e == dos::kDriveNotReady) return code::kDriveNotReady;
  if (GetEngine().networkType == 2 && dos::IsTemporary(e)) return code::kDosError;
  switch (service) {
    case DosService::kCreate:
      if (e == dos::kPathNotFound) return code::kCreatePathNotFound;
      if (e == dos::kTooManyOpenFiles) return code::kTooManyOpenFiles;
      if (e == dos::kAccessDenied) return code::kAccessDenied;
      break;
    case DosService::kOpen:
      if (e == dos::kFileNotFound || e == dos::kPathNotFound) return code::kFileNotFound;
      if (e == dos::kTooManyOpenFiles) return code::kTooManyOpenFiles;
      if (e == dos::kInvalidAccess) return code::kInvalidAccess;
      if (e == dos::kAccessDenied) return code::kAccessDenied;
      break;
    case DosService::kDelete:
      if (e == dos::kFileNotFound || e == dos::kPathNotFound) return code::kFileNotFound;
      if (e == dos::kAccessDenied) return code::kAccessDenied;
      break;
    case DosService::kClose:
    case DosService::kPosition:
    case DosService::kRead:
    case DosService::kWrite:
      if (e == dos::kInvalidHandle) return code::kInvalidHandle;
      break;
  }
  return code::kDosError;
}

// The result speaks for this call alone: success returns true and leaves a failure that already
// stands in the status.
bool CheckDos(DosService service, dos::DosError e) {
  if (e == dos::kOk) return true;
  RecordFailure(MapDosError(service, e));
  return false;
}

void NoteRefusal(uint16_t c, const char* name) {
  Engine& e = GetEngine();
  e.refusalCode = c;
  size_t i = 0;
  // The bound keeps the last element for the terminator: with 65 elements at most 64 characters
  // are copied, and a longer name is cut.
  for (; i + 1 < e.refusalName.size() && name[i] != '\0'; ++i) e.refusalName[i] = name[i];
  e.refusalName[i] = '\0';
}

void FileCreate(FileRef& f) {
  dos::Handle h = dos::kNoHandle;
  f.handle = dos::kNoHandle;
  if (CheckNamed(DosService::kCreate, dos::CreateFile(NameOf(f), h), f.name.data())) {
    f.handle = h;
    f.uncommitted = false;
  }
}

// False means only that the file already exists, and the status is then untouched. Any other
// failure returns true with the code recorded, so the caller has to look at the status as well.
bool FileCreateNew(FileRef& f) {
  dos::Handle h = dos::kNoHandle;
  f.handle = dos::kNoHandle;
  const dos::DosError e = dos::CreateNewFile(NameOf(f), h);
  if (e == dos::kFileExists) return false;
  if (CheckNamed(DosService::kCreate, e, f.name.data())) {
    f.handle = h;
    f.uncommitted = false;
  }
  return true;
}

void FileOpen(FileRef& f, bool shared, bool readOnly) {
  dos::Handle h = dos::kNoHandle;
  f.handle = dos::kNoHandle;
  dos::Access access = readOnly ? dos::Access::kRead : dos::Access::kReadWrite;
  dos::Sharing sharing = shared ? dos::Sharing::kDenyNone : dos::Sharing::kCompatibility;
  if (CheckNamed(DosService::kOpen, dos::OpenFile(NameOf(f), access, sharing, h), f.name.data())) {
    f.handle = h;
    f.uncommitted = false;
  }
}

void FileClose(FileRef& f) {
  if (f.handle == dos::kNoHandle) return;
  dos::DosError e = dos::CloseFile(f.handle);
  // Forgotten before the result is checked, so a failed close is not tried again on the same
  // handle.
  f.handle = dos::kNoHandle;
  CheckDos(DosService::kClose, e);
}

void FileDelete(const char* name) {
  CheckNamed(DosService::kDelete, dos::DeleteFile(name), name);
}

void FileSeek(FileRef& f, uint32_t offset) {
  SeekTo(f, offset);
}

// 0 stands for an empty file and for a failure alike; the status tells them apart.
uint32_t FileSizeOf(FileRef& f) {
  uint32_t size = 0;
  if (!CheckDos(DosService::kPosition, dos::FileSize(f.handle, size))) return 0;
  return size;
}

void ReadExact(FileRef& f, void* buffer, uint32_t count) {
  ReadPieces(f, static_cast<uint8_t*>(buffer), count);
}

void WriteExact(FileRef& f, const void* buffer, uint32_t count) {
  // A DOS write of 0 bytes cuts or extends the file to the current position, so it counts as a
  // change; kZeros merely supplies a pointer.
  if (count == 0) {
    uint32_t done = 0;
    f.uncommitted = true;
    if (CheckDos(DosService::kWrite, dos::WriteFile(f.handle, kZeros, 0, done)))
      GetEngine().setWritten = true;
    return;
  }
  WritePieces(f, static_cast<const uint8_t*>(buffer), count, false);
}

void ReadAt(FileRef& f, uint32_t offset, void* buffer, uint32_t count) {
  if (SeekTo(f, offset)) ReadPieces(f, static_cast<uint8_t*>(buffer), count);
}

// Reaching the end of the file early is no failure here. One call delivers at most kPiece bytes,
// even when `count` is larger.
uint32_t ReadUpTo(FileRef& f, uint32_t offset, void* buffer, uint32_t count) {
  uint32_t done = 0;
  if (!SeekTo(f, offset)) return 0;
  if (!CheckDos(DosService::kRead, dos::ReadFile(f.handle, buffer, std::min(count, kPiece), done)))
    return 0;
  return done;
}

void WriteAt(FileRef& f, uint32_t offset, const void* buffer, uint32_t count) {
  // Taken before the seek. With a failure already standing the position still moves, but nothing
  // is written.
  bool standing = !Status().ok;
  if (!SeekTo(f, offset) || standing || count == 0) return;
  WritePieces(f, static_cast<const uint8_t*>(buffer), count, false);
}

void WriteZerosAt(FileRef& f, uint32_t offset, uint32_t count) {
  bool standing = !Status().ok;
  if (!SeekTo(f, offset) || standing) return;
  WritePieces(f, nullptr, count, true);
}

// The seek decides the new file length, so a failed one must stop the cut.
void TruncateAt(FileRef& f, uint32_t offset) {
  bool standing = !Status().ok;
  if (!SeekTo(f, offset) || standing) return;
  WriteExact(f, nullptr, 0);
}

void CommitFile(FileRef& f, bool shared) {
  if (GetEngine().commitAvailable) {
    dos::DosError e = dos::CommitFileData(f.handle);
    if (e == dos::kOk) {
      f.uncommitted = false;
      return;
    }
    // Only a commit the file system does not offer falls back to the
    // duplicate-and-close below. A commit that failed (an I/O error of the
    // disk) means the data may not be there: that is a failure, never a
    // success by way of a close that writes nothing more on this system.
    if (e != dos::kInvalidFunction) {
      CheckDos(DosService::kClose, e);
      return;
    }
  }
  // Closing a duplicate makes DOS write the file's buffers and its
  // directory entry.
  dos::Handle copy = dos::kNoHandle;
  dos::DosError e = dos::DuplicateHandle(f.handle, copy);
  if (e == dos::kOk) {
    if (CheckDos(DosService::kClose, dos::CloseFile(copy))) f.uncommitted = false;
    return;
  }
  // Only a lack of free handles goes on to close and reopen, which needs no second handle.
  if (e != dos::kTooManyOpenFiles) {
    CheckDos(DosService::kClose, e);
    return;
  }
  if (shared) {
    RecordFailure(code::kCannotFlushShared);
    return;
  }
  FileClose(f);
  // Reopened for reading and writing with the position back at 0. If this fails, the handle stays
  // kNoHandle.
  FileOpen(f, false, false);
  // Closed, the file's buffers were written; the reopened file is its own.
  if (f.handle != dos::kNoHandle) f.uncommitted = false;
}

void CommitWrites(FileRef& f, bool shared) {
  if (f.uncommitted) CommitFile(f, shared);
}

}  // namespace isam
