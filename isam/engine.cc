// The one engine state of the program, the status it holds, and the reads
// and rules every layer of the engine shares (isam/engine.h).
#include "isam/engine.h"

#include <algorithm>
#include <memory>

#include "isam/status.h"

namespace isam {

namespace {

Engine& EngineState() {
  static Engine engine;
  return engine;
}

}  // namespace

Engine& GetEngine() {
  return EngineState();
}

void ResetEngineForTests() {
  // In place: the record is too large for a temporary on the stack.
  Engine& e = EngineState();
  const bool hookInstalled = e.exitHookInstalled;
  std::destroy_at(&e);
  std::construct_at(&e);
  e.exitHookInstalled = hookInstalled;
}

bool CommitsApply(const IsamFile* f) {
  return f->journaled || !OnNetwork(f);
}

bool OnNetwork(const IsamFile* f) {
  return f->lock != nullptr && GetEngine().networkType != 0;
}

int32_t RecordHighWater(const IsamFile* f) {
  return f->keys[0].highWater;
}

int IndexCount(const IsamFile* f) {
  return f->keyCount;
}

int IndexKeyLength(const IsamFile* f, int key) {
  return key >= 1 && key <= f->keyCount ? f->keys[key].keyLength : 0;
}

bool IsJournaled(const IsamFile* f) {
  return f->journaled;
}

uint32_t SlotSizeFor(int keyCount) {
  return static_cast<uint32_t>(keyCount + 1) / 8u + 1u;
}

uint32_t SlotFileSizeFor(int keyCount) {
  return SlotSizeFor(keyCount) * (GetEngine().nodeLimit + 1u) + 3u;
}

void SetIsamNode(uint16_t node) {
  GetEngine().node = node;
}

bool IsOpenSet(const IsamFile* f) {
  const auto& list = GetEngine().openFiles;
  return f != nullptr && std::find(list.begin(), list.end(), f) != list.end();
}

IsamStatus& Status() {
  return GetEngine().status;
}

void Fail(uint16_t code) {
  IsamStatus& s = Status();
  s.ok = false;
  s.code = code;
}

void ResetStatus() {
  Status() = IsamStatus{};
}

uint16_t ClassifyError() {
  return ClassifyCode(Status().code);
}

void RecordFailure(uint16_t c) {
  IsamStatus& s = Status();
  if (s.ok || s.code == 0) {
    s.ok = false;
    s.code = c;
  }
}

}  // namespace isam
