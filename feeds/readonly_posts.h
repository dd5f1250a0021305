// Posts of read-only servers: the spool owner picks up the post files they
// leave in the work area.
#pragma once

// The pickup step (background pass, every second and every 10 s).
void readonly_posts();
