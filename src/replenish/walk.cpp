/*
 * Reads the active products in one query, then goes through them and their rules in order, handing
 * each result to the visitor, which can end the walk or skip a product. The working threshold is
 * the one value carried from rule to rule and across products.
 */
#include "replenish/walk.h"

#include "replenish/plan.h"

namespace snstock {

void walkProducts(db::Database& database, WalkVisitor& visitor) {
  visitor.beforeStatement();
  const db::Rows products = database.getAll(kProductsQuery);
  if (!visitor.products(products)) return;
  int32_t threshold = visitor.threshold();

  for (const db::Record& row : products.rows) {
    if (!visitor.goOn()) return;  // the rest waits for the next run
    WalkProduct product{row, row["productCode"].readText(), {}, 0, {}};
    visitor.product(product.productCode);
    product.rules = decodeRescodes(row["packageRules"].readText());
    product.companyId = row["companyId"].readInt();
    // Without decoded rules the company stays empty, which makes usable() false.
    if (!product.rules.error) {
      visitor.beforeStatement();
      product.company = database.getOne(kCompanyQuery, {product.companyId});
    }
    // The visitor is called first, so it also sees products that cannot be walked and can report
    // why.
    if (!visitor.productRead(product) || !product.usable()) continue;

    for (size_t i = 0; i < product.rules.rules.size(); ++i) {
      if (!visitor.goOn()) return;
      const Rescode& rescode = product.rules.rules[i];
      WalkRule rule{product, rescode, static_cast<int32_t>(i + 1), threshold,
                    ruleSetsThreshold(rescode.Threshold), {}};
      // Starting from 500, a rule with Threshold 800 makes it 800 for itself and for later rules
      // that set none.
      if (rule.setsThreshold) threshold = rule.threshold = rescode.Threshold;
      rule.resCode = resCodeOf(rescode, product.company);
      visitor.rule(rule);
      visitor.beforeStatement();
      const db::Row stock = database.getOne(kFreeAmountQuery, {rule.resCode});
      visitor.stock(rule, stock);
    }
  }
}

}  // namespace snstock
