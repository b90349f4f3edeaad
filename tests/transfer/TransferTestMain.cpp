// The test executable's entry. Besides running the tests it plays the application for the
// service: the service relaunches it with --background-events, and tests start it with
// --start-download to have a client process that exits mid-transfer.
#include <gtest/gtest.h>

#include <cstring>

#include "TestApplication.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--background-events") == 0)
    return transfertest::backgroundEventsMain(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--download-until-done") == 0)
    return transfertest::downloadUntilDoneMain(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--start-download") == 0)
    return transfertest::startDownloadMain(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
