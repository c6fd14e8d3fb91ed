// The byte budgets of jobs kept in flight.
#include "obxdb/ahead_window.h"

#include <utility>

namespace obxdb {

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    if (Budget != nullptr && Bytes != 0) Budget->Free.fetch_add(Bytes);
    Budget = other.Budget;
    Bytes = std::exchange(other.Bytes, 0);
  }
  return *this;
}

BudgetShare::~BudgetShare() {
  if (Budget != nullptr && Bytes != 0) Budget->Free.fetch_add(Bytes);
}

BudgetShare claimBytes(ByteBudget& budget, std::int64_t bytes) {
  if (bytes <= 0) return BudgetShare(&budget, 0);
  std::int64_t free = budget.Free.load();
  while (free >= bytes) {
    if (budget.Free.compare_exchange_weak(free, free - bytes)) return BudgetShare(&budget, bytes);
  }
  return BudgetShare();
}

// Never destroyed: workers may still give bytes back while the process ends.
ByteBudget& commandBudget() {
  static ByteBudget* budget = new ByteBudget(CommandBudgetBytes);
  return *budget;
}

BudgetShare claimAheadBytes(ByteBudget& budget, std::int64_t bytes) {
  if (bytes <= 0) return BudgetShare(&budget, 0);
  std::int64_t free = budget.Free.load();
  while (free - bytes >= TurnReserveBytes) {
    if (budget.Free.compare_exchange_weak(free, free - bytes)) return BudgetShare(&budget, bytes);
  }
  return BudgetShare();
}

}  // namespace obxdb
