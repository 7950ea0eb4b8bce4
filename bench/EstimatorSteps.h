#pragma once

// Prints the median cost of the frame capture and of each estimator step at 48 and 96 kHz,
// each as a multiple of one transform of the frame measured in the same run.
void reportEstimatorSteps();
