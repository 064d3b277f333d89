// The generated records of the big-database fixture builder (fillhost):
// users, file entries and messages made from a seed and their number alone,
// so that the same seed always gives the same records, in any order, and a
// test or the benchmark can tell what user i or file entry i is without
// reading the databases.
//
// Names. User i's name comes from a bijection of i over 32 bits (a keyed
// Feistel permutation), written as syllables: a first name of two
// consonant-vowel syllables and an optional last letter, a space, a last
// name of three syllables ("DAKO MIRUTE"). The syllables are of fixed
// length and the last letter one of four, so distinct numbers give distinct
// names; the permutation spreads them over the whole key space of ALLUSERS
// (key 1 starts with the last name), so neighbours in number are far apart
// in every index. A second name (key 4, unique) is a second bijection of i,
// written without a space; about half of the users have one. A file name is
// a bijection of i over 24 bits as four syllables, a dot and an extension
// (the eight letters alone tell the names apart).
//
// Everything else (levels, dates, counters, texts, keywords, further data,
// message texts) is drawn from a random stream seeded by the seed, the kind
// of record and its number. No field is taken from the clock or the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostdb/file_record.h"
#include "hostdb/message_record.h"
#include "hostdb/user_record.h"

namespace fill {

// The largest counts the name schemes keep apart (and a 32-bit data file can
// hold): users by record length, file entries by the 24 bits of their
// names, messages by the 16-bit message numbers.
inline constexpr uint32_t kMaxUsers = 4000000;
inline constexpr uint32_t kMaxFiles = 1u << 24;
inline constexpr uint32_t kMaxMessages = 65535;

// What the records are made from besides the seed: the host's level names
// (SECLEVEL.DAT; empty names left out), its number of file areas
// (FILEAREA.DAT records) and the number of users, from whom uploaders,
// senders and recipients are drawn.
struct Population {
  uint64_t seed = 1;
  std::vector<std::string> levels;  // at least one
  uint16_t areaCount = 1;           // at least 1
  uint32_t users = 0;
};

// The name of user i (upper case, at most 11 characters).
std::string UserNameOf(uint64_t seed, uint32_t i);
// The second name of user i, or "" when user i has none.
std::string SecondNameOf(uint64_t seed, uint32_t i);
// The file name of entry i ("KADOMIRU.ZIP"), 12 characters.
std::string FileNameOf(uint64_t seed, uint32_t i);

// User i, a record of ALLUSERS with every field the exchange file carries
// filled in; the opaque runs and the conference entries stay 0.
hostdb::UserRecord MakeUser(const Population& p, uint32_t i);
// File entry i with its further data (ExtraLength 0 for most entries, up to
// 2048 for some, which makes chains of several blocks).
hostdb::FileRecord MakeFile(const Population& p, uint32_t i);
// Message i, not yet numbered: header and text (lines of at most 79
// characters, each ending in CR, then one Ctrl-Z, as a post stores them).
hostdb::MessageBuffer MakeMessage(const Population& p, uint32_t i);

// A random number for place i of the insertion order of index `key`.
uint64_t OrderRandom(uint64_t seed, int key, uint64_t i);

}  // namespace fill
