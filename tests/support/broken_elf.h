#pragma once
// Shared objects broken in the ways a file on disk can be: empty, not ELF at
// all, cut short, built for another machine, not a shared object. Each is made
// from a whole one and names the problem the module check reports.

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace support {

struct BrokenElf {
  std::string name;
  std::string bytes;
  std::string problem;  // a part of the reported problem
};

/// `bytes` with `value` written at `offset`.
template <typename Value>
std::string Patched(std::string bytes, std::size_t offset, Value value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
  return bytes;
}

/// The end of the last part of the file that the loader maps.
inline std::size_t LoadedEnd(const std::string& whole) {
  ElfW(Ehdr) header;
  std::memcpy(&header, whole.data(), sizeof(header));
  std::size_t end = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, whole.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
    if (segment.p_type == PT_LOAD)
      end = std::max<std::size_t>(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

inline std::vector<BrokenElf> BrokenElfFiles(const std::string& whole) {
  ElfW(Ehdr) header;
  std::memcpy(&header, whole.data(), sizeof(header));
  const std::uint16_t other_machine = header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  const unsigned char other_class =
      header.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  return {
      {"Empty", "", "not an ELF file"},
      {"Garbage", std::string(4096, '\x5a'), "not an ELF file"},
      {"CutInTheHeader", whole.substr(0, 40), "cut short"},
      {"CutInTheProgramHeaders", whole.substr(0, header.e_phoff + sizeof(ElfW(Phdr)) + 8),
       "cut short"},
      {"CutInTheCode", whole.substr(0, LoadedEnd(whole) / 2), "cut short"},
      {"CutAtTheLastByteLoaded", whole.substr(0, LoadedEnd(whole) - 1), "cut short"},
      {"OtherMachine", Patched(whole, offsetof(ElfW(Ehdr), e_machine), other_machine),
       "another architecture"},
      {"OtherClass", Patched(whole, EI_CLASS, other_class), "another architecture"},
      {"NotASharedObject", Patched(whole, offsetof(ElfW(Ehdr), e_type), std::uint16_t{ET_REL}),
       "not a shared object"},
  };
}

}  // namespace support
