// The filter kit of libresample: the low-pass design routine and the up- and
// down-sampling kernels that the resampler front end (obx_resample) drives.
// The library exports these C functions but its header declares only its own
// front end, so they are declared here from how they are called. Private to
// audio/resample/.
#pragma once

extern "C" {

// Fills c[0..N) with one wing of a windowed-sinc low-pass filter: cut-off frq
// (a fraction of the sampling rate), Kaiser window of parameter Beta, Num
// coefficients per zero crossing.
void lrsLpFilter(double c[], int N, double frq, double Beta, int Num);

// Filter Nx input samples of X starting at *Time (a position in input
// samples, advanced by the call) into Y at factor output samples per input
// sample; returns the number of output samples written. Nwing coefficients
// of Imp, their differences ImpD, output scale LpScl; Interp non-zero
// interpolates between coefficients. lrsSrcUp for factor >= 1, lrsSrcUD
// (which widens the filter) for factor < 1.
int lrsSrcUp(float X[], float Y[], double factor, double* Time, unsigned Nx, unsigned Nwing,
             float LpScl, float Imp[], float ImpD[], char Interp);
int lrsSrcUD(float X[], float Y[], double factor, double* Time, unsigned Nx, unsigned Nwing,
             float LpScl, float Imp[], float ImpD[], char Interp);

}  // extern "C"
