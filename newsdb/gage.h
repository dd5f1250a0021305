// Expiry ages and sort piles of the groups (active.age).
#pragma once

// Reads active.age.
void gage_read();
