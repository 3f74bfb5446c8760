"""Reading the result files of a finished working directory."""


def read_results(path, modelname=None):
    raise NotImplementedError("read_results: not written yet")
