// Parallel pull links.
#pragma once

void pull_init();
