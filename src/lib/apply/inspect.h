// What --check and --report need to look at a setup without changing it:
// the configuration file as the service would find it, a database handle
// whose statement trace writes nowhere, and the active products read with
// the run's own statements (with their decoded rules and company rows).
// Nothing here requests serial numbers or writes a row or a file.
//
// Thread-safety: plain functions; each call works on its own objects.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/reader.h"
#include "config/value.h"
#include "db/database.h"
#include "lib/apply/rescode.h"

namespace snstock::inspect {

struct ConfigFile {
  std::string fileName;                         // the name searched for
  std::vector<std::filesystem::path> searched;  // each folder, then its "config" subfolder
  std::optional<std::filesystem::path> path;    // where it was found
  std::shared_ptr<const config::Value> tree;    // parsed; null when not found or not parsed
  Error error;                                  // why there is no tree
};

// Finds the file with `reader`'s name and folders and parses it as the
// reader would, keeping the parser's error text.
ConfigFile loadConfig(const config::Reader& reader);

// "1. /srv, 2. /srv/config, …", or the note that no folder is configured.
std::string searchedText(const ConfigFile& file);

// The handle of the `default` group of the tree's `database` section, its
// statement trace silenced; nullptr and `error` when it cannot be built.
// Connects nothing.
std::unique_ptr<db::Database> openDatabase(const config::Value& tree, Error& error);

// Where the `default` node logs in: host, port, database and user as the
// settings (or the connection string) name them; never the password.
std::string describeLogin(const config::Value& tree);

struct Product {
  std::string productCode;
  db::Record row;
  RescodeList rules;    // rules.error: packageRules do not decode
  int32_t companyId = 0;
  db::Row company;      // looked up only when the rules decode
};

struct Products {
  std::vector<Product> products;  // in the order the database returns them
  Error error;                    // the product query failed
};

// The products with estate 3, as the run reads them.
Products readActiveProducts(db::Database& database);

// `text` without the line feed that ends the access layer's error texts.
std::string oneLine(std::string text);

}  // namespace snstock::inspect
