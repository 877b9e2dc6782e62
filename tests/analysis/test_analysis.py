"""Principal axes of a data matrix, checked against an independent
computation (the symmetric eigen-solver on the standardised data)."""

import numpy as np
import pytest

# On every version of the matrix: the release of numpy that installs on each version.
pytestmark = pytest.mark.versions


def reference_axes(data):
    """All axes, largest eigenvalue first, from numpy's symmetric solver on
    the correlation-like matrix of the standardised columns."""
    data = np.asarray(data, dtype=float)
    centred = data - data.mean(axis=0)
    scaled = centred / np.sqrt((centred ** 2).mean(axis=0))
    values, vectors = np.linalg.eigh(scaled.T @ scaled / (len(data) - 1))
    return vectors[:, ::-1], values[::-1]


def assert_same_axes(got, expected):
    """Equal column by column, each column up to its sign."""
    assert got.shape == expected.shape
    for j in range(expected.shape[1]):
        sign = np.sign(got[:, j] @ expected[:, j])
        np.testing.assert_allclose(got[:, j] * sign, expected[:, j], atol=1e-9)


@pytest.fixture
def plant_data():
    """Five process values in very different units: flow in thousands,
    a fraction, a temperature, a pressure, and one mixing two of them."""
    rng = np.random.default_rng(20210101)
    base = rng.normal(size=(200, 5))
    base[:, 4] += 0.8 * base[:, 0]
    return base * [1500.0, 0.002, 12.0, 0.5, 40.0] + [60000.0, 0.1, 350.0, 2.0, -7.0]


def test_axes_match_the_independent_computation(gd, plant_data):
    before = plant_data.copy()

    axes = gd.get_k_vector(plant_data, 5)

    expected, _ = reference_axes(plant_data)
    assert axes.dtype == np.float64
    assert_same_axes(axes, expected)
    np.testing.assert_allclose(np.linalg.norm(axes, axis=0), 1.0)
    np.testing.assert_array_equal(plant_data, before)


def test_units_do_not_weigh(gd, plant_data):
    rescaled = plant_data * [1e-3, 1e4, 1.0, 1e2, 7.0]

    assert_same_axes(gd.get_k_vector(rescaled, 5), gd.get_k_vector(plant_data, 5))


@pytest.mark.parametrize("k, columns", [(2, 2), (1, 1), (5, 5), (9, 5), (0, 0), (-1, 4), (-5, 0), (None, 5)])
def test_k_ends_a_slice_of_the_ordered_axes(gd, plant_data, k, columns):
    axes = gd.get_k_vector(plant_data, k)

    assert axes.shape == (5, columns)
    assert_same_axes(axes, reference_axes(plant_data)[0][:, :columns])


def test_perfectly_correlated_columns(gd):
    column = np.array([1.0, 4.0, 2.0, 8.0, 5.0])

    axes = gd.get_k_vector(np.column_stack([column, 2 * column]), 1)

    assert_same_axes(axes, np.array([[1.0], [1.0]]) / np.sqrt(2))


def test_a_list_of_rows_is_taken_as_the_matrix(gd, plant_data):
    rows = plant_data[:20].tolist()

    assert_same_axes(gd.get_k_vector(rows, 3), gd.get_k_vector(np.array(rows), 3))


@pytest.mark.parametrize("constant", [7, 0, -3])
def test_a_constant_column_standardises_to_zeros(gd, plant_data, constant):
    data = plant_data[:, :4].copy()
    data[:, 2] = constant

    axes = gd.get_k_vector(data, None)

    assert np.all(np.isfinite(axes))
    # The other columns give the axes they give alone; the constant one adds
    # an axis of its own with eigenvalue 0, last.
    moving, _ = reference_axes(data[:, [0, 1, 3]])
    expected = np.zeros((4, 4))
    expected[[0, 1, 3], :3] = moving
    expected[2, 3] = 1.0
    assert_same_axes(axes, expected)


def test_all_columns_constant(gd):
    axes = gd.get_k_vector(np.full((6, 3), 5.0), 3)

    assert axes.shape == (3, 3) and np.all(np.isfinite(axes))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_single_observation_has_no_covariance(gd):
    # Its deviations become 1, but the covariance still divides by m - 1 = 0.
    with pytest.raises(np.linalg.LinAlgError):
        gd.get_k_vector(np.array([[1.0, 2.0, 3.0]]), 2)


@pytest.mark.parametrize("data", [np.arange(5.0), np.ones((3, 2, 2))])
def test_a_matrix_needs_exactly_two_dimensions(gd, data):
    with pytest.raises(ValueError, match="unpack"):
        gd.get_k_vector(data, 1)


def test_a_k_that_is_no_slice_bound(gd, plant_data):
    with pytest.raises(TypeError):
        gd.get_k_vector(plant_data, 1.5)
