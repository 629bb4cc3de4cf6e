// snstock: keeps the stock of product serial numbers topped up.
#include "lib/apply/apply.h"

int main() {
  snstock::Apply();
  return 0;
}
