// Virtual domains (domain.conf).
#pragma once

int domain_load();
