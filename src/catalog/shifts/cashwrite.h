#pragma once
// Cash moved by hand: manual cash-book entries (expenses, salaries, other)
// with their limits and manager PIN, and encashments of the shift's cash.
// Routes only; see routeCashWrite.
