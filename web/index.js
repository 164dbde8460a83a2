document.getElementById("app").textContent = "velkora os";
