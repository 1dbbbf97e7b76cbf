// Maps the 32-bit handles that Java holds to process records.
#pragma once
