#include "sms/encoding.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kMaxSinglePart = 80;

// Videotex accent sequences: the single shift SS2 (0x19) into the G2 set, a
// non-spacing mark (0x41 grave, 0x42 acute), then the base letter.
constexpr std::string_view kAGrave = "\x19\x41\x61";
constexpr std::string_view kEGrave = "\x19\x41\x65";
constexpr std::string_view kEAcute = "\x19\x42\x65";
constexpr std::string_view kUGrave = "\x19\x41\x75";

// What each Windows-1252 byte is sent as, sixteen bytes to a row; the comment
// above a row shows its characters. The server has no form for most accented
// letters and signs: some lose their accent or become a near sign, the rest
// become a full stop. The table is irregular on purpose (Ç gives "." but ç
// gives "c"); follow it row by row.
constexpr std::array<std::string_view, 256> kSentAs = {
    // 0x00 to 0x0F: control characters
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0x10 to 0x1F: control characters
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0x20:  space !    "    #    $    %    &    '    (    )    *    +    ,    -    .    /
    " ", "!", " ", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    // 0x30:  0    1    2    3    4    5    6    7    8    9    :    ;    <    =    >    ?
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    // 0x40:  @    A    B    C    D    E    F    G    H    I    J    K    L    M    N    O
    "a", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    // 0x50:  P    Q    R    S    T    U    V    W    X    Y    Z    [    \    ]    ^    _
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", ".", ".", ".", ".", ".",
    // 0x60:  `    a    b    c    d    e    f    g    h    i    j    k    l    m    n    o
    ".", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    // 0x70:  p    q    r    s    t    u    v    w    x    y    z    {    |    }    ~   DEL
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "(", ".", ")", ".", ".",
    // 0x80:  €         ‚    ƒ    „    …    †    ‡    ˆ    ‰    Š    ‹    Œ         Ž
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0x90:       ‘    ’    “    ”    •    –    —    ˜    ™    š    ›    œ         ž    Ÿ
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0xA0: nbsp  ¡    ¢    £    ¤    ¥    ¦    §    ¨    ©    ª    «    ¬   shy   ®    ¯
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0xB0:  °    ±    ²    ³    ´    µ    ¶    ·    ¸    ¹    º    »    ¼    ½    ¾    ¿
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0xC0:  À    Á    Â    Ã    Ä    Å    Æ    Ç    È    É    Ê    Ë    Ì    Í    Î    Ï
    "A", "A", "A", "A", "A", "A", ".", ".", "E", "E", "E", "E", "I", "I", "I", "I",
    // 0xD0:  Ð    Ñ    Ò    Ó    Ô    Õ    Ö    ×    Ø    Ù    Ú    Û    Ü    Ý    Þ    ß
    ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".", ".",
    // 0xE0:  à        á    â    ã    ä    å    æ    ç    è        é        ê    ë    ì    í    î    ï
    kAGrave, ".", "a", ".", "a", ".", ".", "c", kEGrave, kEAcute, "e", "e", ".", ".", "i", "i",
    // 0xF0:  ð    ñ    ò    ó    ô    õ    ö    ÷    ø    ù        ú    û    ü    ý    þ    ÿ
    ".", ".", ".", ".", "o", ".", "o", ".", ".", kUGrave, ".", "u", "u", ".", ".", "."};

// Every byte has its row: a missing initialiser would leave an empty entry.
constexpr bool EveryRowFilled() {
  for (std::string_view sent : kSentAs) {
    if (sent.size() != 1 && sent.size() != 3) return false;
  }
  return true;
}
static_assert(EveryRowFilled());

// The same table packed for speed: each entry is copied as three bytes and
// the output then advances by its real length.
struct TPackedEntry {
  char bytes[3];
  unsigned char length;
};

constexpr std::array<TPackedEntry, 256> Pack() {
  std::array<TPackedEntry, 256> packed{};
  for (std::size_t i = 0; i < kSentAs.size(); ++i) {
    for (std::size_t j = 0; j < kSentAs[i].size(); ++j) packed[i].bytes[j] = kSentAs[i][j];
    packed[i].length = static_cast<unsigned char>(kSentAs[i].size());
  }
  return packed;
}
constexpr std::array<TPackedEntry, 256> kPacked = Pack();

}  // namespace

std::string EncodeText(const std::string& text) {
  const std::string_view cut = std::string_view(text).substr(0, kMaxCharacters);
  // Room for three bytes per character, so the last entry's copy always fits.
  std::string encoded(cut.size() * 3, '\0');
  std::size_t length = 0;
  for (unsigned char character : cut) {
    const TPackedEntry& entry = kPacked[character];
    std::memcpy(encoded.data() + length, entry.bytes, sizeof entry.bytes);
    length += entry.length;
  }
  encoded.resize(length);
  return encoded;
}

TTextParts SplitText(const std::string& encoded) {
  if (encoded.size() <= kMaxSinglePart) return {encoded, ""};
  const std::size_t half = encoded.size() / 2;
  return {encoded.substr(0, half), encoded.substr(half)};
}

std::string SentAsFullStops(const std::string& text) {
  std::string lost;
  for (const char character : std::string_view(text).substr(0, kMaxCharacters)) {
    const bool full_stop = kSentAs[static_cast<unsigned char>(character)] == ".";
    if (full_stop && character != '.' && lost.find(character) == std::string::npos)
      lost += character;
  }
  return lost;
}
