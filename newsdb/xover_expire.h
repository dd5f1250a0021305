// Overview rebuild and expiry.
#pragma once

// Asks for an idle rebuild of the group's overview file.
void xidle_queue(int group);
