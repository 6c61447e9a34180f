// Where the app's program and its window program find each other, in the build tree, under /usr
// and inside the self-updating bundle.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/programs.hpp"
#include "support/temp_folder.hpp"

namespace quen::platform {
namespace {

namespace fs = std::filesystem;

TEST(Programs, TheWindowProgramIsFoundBesideFirstThenInLibexec) {
  test::TempFolder temp;
  auto program = temp / "app" / "bin" / "pomsy-ferrow";
  auto beside = temp / "app" / "bin" / "pomsy-ferrow-window";
  auto installed = temp / "app" / "libexec" / "pomsy-ferrow-window";
  // These two only compute paths, so they answer before any file exists; findWindowProgram looks
  // at the disk.
  EXPECT_EQ(windowProgramBeside(program), beside);
  EXPECT_EQ(windowProgramInstalled(program), installed);

  EXPECT_EQ(findWindowProgram(program), std::nullopt);
  fs::create_directories(installed.parent_path());
  // An empty file without execute permission is enough to be found. The temporary stream closes at
  // the end of the statement, so the file is there for the next line.
  std::ofstream(installed.string()) << "";
  EXPECT_EQ(findWindowProgram(program), installed);
  fs::create_directories(beside.parent_path());
  std::ofstream(beside.string()) << "";
  EXPECT_EQ(findWindowProgram(program), beside);
  // A folder of that name is no program.
  fs::remove(beside);
  // The file has to go first, since a folder of the same name cannot be made while it exists.
  fs::remove(installed);
  fs::create_directories(installed);
  EXPECT_EQ(findWindowProgram(program), std::nullopt);
}

TEST(Programs, TheWindowProgramStandsForTheAppsProgramOfItsInstallation) {
  struct Case {
    const char* executable;
    const char* app;
  };
  // A window program in libexec maps to bin beside it, so /usr/libexec/pomsy-ferrow-window gives
  // /usr/bin/pomsy-ferrow. In other folders only the -window ending is dropped and the folder
  // stays. A program without that ending is returned unchanged.
  const Case cases[] = {
      {"/usr/libexec/pomsy-ferrow-window", "/usr/bin/pomsy-ferrow"},
      {"/home/u/Apps/pomsy-ferrow/libexec/pomsy-ferrow-window", "/home/u/Apps/pomsy-ferrow/bin/pomsy-ferrow"},
      {"/home/u/src/build/src/app/pomsy-ferrow-window", "/home/u/src/build/src/app/pomsy-ferrow"},
      {"/opt/pomsy-ferrow/pomsy-ferrow-window", "/opt/pomsy-ferrow/pomsy-ferrow"},
      {"/usr/bin/pomsy-ferrow", "/usr/bin/pomsy-ferrow"},
      {"/tmp/build/tests/app/test_app", "/tmp/build/tests/app/test_app"},
  };
  for (const auto& c : cases) EXPECT_EQ(appProgramOf(c.executable), fs::path(c.app)) << c.executable;
}

}  // namespace
}  // namespace quen::platform
