#include "platform/system/module_file.h"

#include <elf.h>
#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);

// The file's ELF header, as much of it as the file holds.
Header ReadHeader(std::ifstream& file, std::streamsize& got) {
  Header header{};
  file.read(reinterpret_cast<char*>(&header), sizeof(header));
  got = file.gcount();
  file.clear();
  return header;
}

// The ELF identity of the running program: class, byte order and machine.
const std::optional<Header>& OwnHeader() {
  static const std::optional<Header> header = [] {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::streamsize got = 0;
    const Header own = ReadHeader(self, got);
    return got == sizeof(Header) ? std::optional<Header>(own) : std::nullopt;
  }();
  return header;
}

bool Within(std::uintmax_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

std::string HeaderProblem(const Header& header, std::uintmax_t size) {
  const std::optional<Header>& own = OwnHeader();
  if (!own) return "the program's own file cannot be read";
  if (header.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] ||
      header.e_ident[EI_DATA] != own->e_ident[EI_DATA] || header.e_machine != own->e_machine) {
    return "built for another architecture";
  }
  if (header.e_type != ET_DYN) return "not a shared object";
  if (header.e_phentsize != sizeof(ProgramHeader) ||
      !Within(size, header.e_phoff,
              static_cast<std::uint64_t>(header.e_phnum) * sizeof(ProgramHeader))) {
    return "cut short";
  }
  return {};
}

// Every part the loader maps must be in the file.
std::string SegmentProblem(std::ifstream& file, const Header& header, std::uintmax_t size) {
  std::vector<ProgramHeader> segments(header.e_phnum);
  file.seekg(static_cast<std::streamoff>(header.e_phoff));
  if (!file.read(reinterpret_cast<char*>(segments.data()),
                 static_cast<std::streamsize>(segments.size() * sizeof(ProgramHeader)))) {
    return "cannot be read";
  }
  for (const ProgramHeader& segment : segments) {
    if (segment.p_type != PT_NULL && !Within(size, segment.p_offset, segment.p_filesz)) {
      return "cut short";
    }
  }
  return {};
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::strerror(errno);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return error.message();
  std::streamsize got = 0;
  const Header header = ReadHeader(file, got);
  if (got < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (got < static_cast<std::streamsize>(sizeof(Header))) return "cut short";
  if (std::string problem = HeaderProblem(header, size); !problem.empty()) return problem;
  return SegmentProblem(file, header, size);
}
