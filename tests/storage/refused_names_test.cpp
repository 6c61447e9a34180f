// Names for file systems that refuse a name: the mapped forms the writer tries in turn.
#include <gtest/gtest.h>

#include "storage/refused_names.hpp"

namespace quen::storage {
namespace {

// UTF-16 units of a UTF-8 text.
std::size_t units(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += length == 4 ? 2 : 1;
    i += length;
  }
  return n;
}

TEST(RefusedNames, MappedFormsFollowWhatFatExfatAndNtfsTake) {
  struct Case {
    std::string name;
    std::string level1;
    std::string level2;
  };
  const std::vector<Case> cases{
      {"IMG_0001.HEIC", "IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"a\"b*c:d<e>f?g\\h|i.jpg", "a_b_c_d_e_f_g_h_i.jpg", "a_b_c_d_e_f_g_h_i.jpg"},
      {"tab\there.jpg", "tab_here.jpg", "tab_here.jpg"},
      {"dots...", "dots", "dots"},
      {"space. . ", "space", "space"},
      {"...", "_", "_"},
      {"CON.jpg", "_CON.jpg", "_CON.jpg"},
      {"con", "_con", "_con"},
      {"Nul .tar.gz", "_Nul .tar.gz", "_Nul .tar.gz"},
      {"COM1.txt", "_COM1.txt", "_COM1.txt"},
      {"lpt9", "_lpt9", "_lpt9"},
      {"COM\u00b9.txt", "_COM\u00b9.txt", "COM_.txt"},  // level 2 maps the superscript; the name is no device then
      {"COM10.txt", "COM10.txt", "COM10.txt"},
      {"CONSOLE.jpg", "CONSOLE.jpg", "CONSOLE.jpg"},
      {"\u00c9t\u00e9 \u2013 Ana\u2019s.heic", "\u00c9t\u00e9 \u2013 Ana\u2019s.heic", "_t_ _ Ana_s.heic"},
      {"\U0001F600.jpg", "\U0001F600.jpg", "_.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameForRefusingFileSystem(c.name, 0), c.name);
    EXPECT_EQ(nameForRefusingFileSystem(c.name, 1), c.level1);
    EXPECT_EQ(nameForRefusingFileSystem(c.name, 2), c.level2);
  }
}

TEST(RefusedNames, LongNamesFitInUtf16UnitsWithRoomForANumberAndAPartFile) {
  // 200 characters of four UTF-8 bytes each but one UTF-16 unit: 800 bytes, 200 units.
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "\u5199";
  std::string emoji;  // two units each
  for (int i = 0; i < 200; ++i) emoji += "\U0001F600";
  for (const auto& base : {cjk, emoji, std::string(300, 'n')}) {
    const std::string mapped = nameForRefusingFileSystem(base + ".jpg", 1);
    EXPECT_LE(units(mapped), 255u - 7 - 11);
    EXPECT_TRUE(mapped.ends_with(".jpg")) << mapped;
  }
  EXPECT_EQ(nameForRefusingFileSystem(cjk + ".jpg", 1).substr(0, 3), "\u5199");
}

TEST(RefusedNames, FoldersAreMappedPieceByPiece) {
  EXPECT_EQ(folderForRefusingFileSystem("Trips?*/Day 1./AUX", 1), "Trips__/Day 1/_AUX");
  EXPECT_EQ(folderForRefusingFileSystem("2024/05-May", 2), "2024/05-May");
  EXPECT_EQ(folderForRefusingFileSystem("\u00c9t\u00e9/x", 2), "_t_/x");
}

}  // namespace
}  // namespace quen::storage
