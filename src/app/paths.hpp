#pragma once
// Where the program keeps its data: the database, images, the key file and the log.
#include <string>

namespace zv::app {

struct DataPaths {
  std::string dataDir;
  std::string tempDir;
  std::string logDir;  // dataDir/logs
};

// `explicitDir` (from --data-dir) wins, then ZENTROVA_DATA_DIR, then the platform's
// application data directory. Creates the directories.
DataPaths resolveDataPaths(const std::string& explicitDir);

}  // namespace zv::app
