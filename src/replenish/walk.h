// The walk of a replenishment run over the active products and their rules,
// in the run's order and with the run's statements (plan.h): the products
// with estate 3; for each, its packageRules decoded and its company read;
// for each rule of a product that decodes and whose company exists, the
// working threshold (a rule's own Threshold in 1..300000 replaces it for the
// rest of the walk, later products included), its resCode and its free
// amount. The run, --report and --check walk the same way and differ only in
// what their WalkVisitor does at each step, so a preview cannot drift from
// the run it previews.
//
// Thread-safety: walkProducts uses the given handle and visitor only; call
// it from the thread that owns them.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"
#include "replenish/rescode.h"

namespace snstock {

// A product as the walk has read it.
struct WalkProduct {
  const db::Record& row;
  std::string productCode;
  RescodeList rules;     // rules.error: packageRules do not decode
  int32_t companyId = 0;
  db::Row company;       // read only when the rules decode
  // The rules decode and the company exists: its rules can be walked.
  bool usable() const { return !rules.error && !company.error && company.row; }
};

// A rule about to have its free amount read.
struct WalkRule {
  const WalkProduct& product;
  const Rescode& rule;
  int32_t number = 0;         // 1-based position in packageRules
  int32_t threshold = 0;      // the working threshold in force for this rule
  bool setsThreshold = false; // the rule's own Threshold made it so
  std::string resCode;
};

// What a walk does at each step, called in this order:
//   beforeStatement, products; if true: threshold; for each product while
//   goOn: product, [beforeStatement for the company query], productRead; if
//   it returns true and the product is usable, for each rule while goOn:
//   rule, beforeStatement, stock.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // Before each statement the walk sends.
  virtual void beforeStatement() {}
  // Whether the walk goes on to the next product or rule.
  virtual bool goOn() { return true; }
  // The product query's answer; false ends the walk.
  virtual bool products(const db::Rows& products) = 0;
  // The working threshold to start with.
  virtual int32_t threshold() { return 0; }
  // A product entered, before its rules are decoded.
  virtual void product(const std::string& /*productCode*/) {}
  // The product with its rules and company; false: its rules are not walked.
  virtual bool productRead(const WalkProduct& product) = 0;
  // A rule entered, before its free amount is read.
  virtual void rule(const WalkRule& /*rule*/) {}
  // The free-amount query's answer for the rule.
  virtual void stock(const WalkRule& /*rule*/, const db::Row& /*stock*/) {}
};

void walkProducts(db::Database& database, WalkVisitor& visitor);

}  // namespace snstock
